#pragma once
// Where the web views' downloads go and which are let through.
//
// - The folder: the user's download folder (xdg-user-dirs), else ~/Downloads, made when missing;
//   never the home folder itself.
// - Each download gets a file of its own: a name that nothing in the folder has, counting
//   WebKit's partial file ("<name>.wkdownload") and its backup ("<name>.wkdownload~") as the
//   download's too, so that no file of the user's is moved or replaced.
// - A page's document gets one download that no click or key of the user's started; any more
//   are refused, each with a line on standard error.
// - A finished download is reported (on_saved), for the user to be told where it went.
// One object for the process, as WebKit's default web context is.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace qv::platform {

class Downloads {
 public:
  // The process's one.
  static Downloads& of_process();

  // Saves the downloads of the context's web views from now on (once, however often asked).
  void watch(WebKitWebContext* context);
  // The user's click or key started a navigation of the view to url: a download of url it
  // becomes is the user's.
  void note_user_gesture(WebKitWebView* view, const std::string& url);
  // The view's top level shows a new document: it may again start one download by itself.
  void new_document(WebKitWebView* view);

  // Told of every download saved whole, with its file (UI thread).
  std::function<void(const std::filesystem::path& file)> on_saved;

 private:
  Downloads() = default;
  struct Page {
    bool unasked_used = false;   // the document's one download without the user's gesture
    std::string gesture_url;     // the address the user's last gesture went to
  };

  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_view_gone(gpointer self, GObject* view);
  bool admit(WebKitDownload* download);
  Page& page_of(WebKitWebView* view);
  bool path_taken(const std::filesystem::path& path) const;
  std::filesystem::path unused_destination(const std::filesystem::path& folder, const std::string& name) const;

  bool watching_ = false;
  // Files chosen for downloads still running (each with its partial-file names), so that two
  // downloads of one name do not pick the same file.
  std::set<std::string> reserved_;
  std::map<WebKitWebView*, Page> pages_;
};

// A file name for a download (exposed for tests): the suggested name without folder
// separators, control characters or leading dots and blanks, at most 200 bytes of whole UTF-8
// characters, a cut keeping the extension; "download" when nothing is left.
std::string download_file_name(const char* suggested);
// The folder downloads go to (exposed for tests), as above; made by the download itself.
std::filesystem::path download_folder();

}  // namespace qv::platform
