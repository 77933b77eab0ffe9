#pragma once
// The file-system watcher: inotify over folders one level deep, with its own event thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace qv::folder_watch {

class FolderWatchCell;

inline constexpr std::string_view CANNOT_WATCH_FORMAT = "[folder-uploads] cannot watch {}: {}";

enum class FileEventKind {
  Create,          // a new entry
  ModifyContent,   // data written or a writer closed the file
  ModifyRename,    // an entry renamed or moved into the folder
  ModifyMetadata,  // permissions, times, link count and the like only
  Remove,          // deleted or moved out
  Other,
};

struct FileEvent {
  FileEventKind kind = FileEventKind::Other;
  std::vector<std::string> paths;  // absolute paths of the entries concerned
};

// One report from the watcher: an event, or an error text (for example a queue overflow).
using FileEventReport = qv::Result<FileEvent>;
using FileEventHandler = std::function<void(const FileEventReport&)>;

class FolderWatcher {
 public:
  // Starts the event thread; the handler runs on it. Creating the watcher never fails: when
  // inotify cannot be had, every watch() reports why.
  explicit FolderWatcher(FileEventHandler handler);
  // Stops event delivery and joins the event thread. Must not run on the event thread.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches one folder, not recursively; the error text is the system's.
  qv::Result<void> watch(const std::string& folder);

 private:
  void run();

  FileEventHandler handler_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::string init_error_;
  std::mutex folders_mutex_;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder
  std::thread thread_;
};

// The watcher's handler: creation and content/rename changes become candidates.
void on_file_event(FolderWatchCell& cell, const FileEventReport& report);
void on_file_event(const FileEventReport& report);

}  // namespace qv::folder_watch
