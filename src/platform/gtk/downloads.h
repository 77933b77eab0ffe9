#pragma once
// Where the web views' downloads are saved: a file of its own for each in the user's download
// folder, never replacing one. One object for the process, as WebKit's default web context is.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>
#include <string>

namespace qv::platform {

class Downloads {
 public:
  // The process's one.
  static Downloads& of_process();

  // Saves the downloads of the context's web views from now on (once, however often asked).
  void watch(WebKitWebContext* context);

 private:
  Downloads() = default;
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  bool path_taken(const std::filesystem::path& path) const;
  std::filesystem::path unused_destination(const std::filesystem::path& folder, const std::string& name) const;

  bool watching_ = false;
  // Destinations chosen for downloads still running, so that two downloads of one name do not
  // pick the same file.
  std::set<std::string> reserved_;
};

}  // namespace qv::platform
