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
  // A watched folder that had gone (deleted, or renamed away) is back at its path and watched
  // again; the one path is the folder's. What it holds now was never reported.
  FolderBack,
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

  // Watches one folder, not recursively; the error text is the system's. The watch follows
  // the path, not the folder found there first: when the folder goes (deleted, or renamed
  // away), its nearest existing ancestor is watched for the next name on the way to it, and
  // once a folder stands at the path again it is watched and reported (FolderBack). A folder
  // that is missing already (no such folder, or no folder at the path) gives its error and is
  // waited for in the same way.
  qv::Result<void> watch(const std::string& folder);

 private:
  // A watched folder that is gone, waited for in an ancestor: the name below the ancestor on
  // the way to it.
  struct Awaited {
    std::string folder;
    std::string name;
  };
  struct Ancestor {
    std::string path;
    std::vector<Awaited> awaited;
  };

  void run();
  // Watches the folder again, or else waits for it in its nearest existing ancestor. Appends
  // the FolderBack report when it is watched. folders_mutex_ is held.
  void rearm(const std::string& folder, std::vector<FileEvent>& events);
  // Everything that watch descriptor stood for is gone with its folder. folders_mutex_ is held.
  void lost(int wd, bool remove_watch, std::vector<FileEvent>& events);

  FileEventHandler handler_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  // Tells the event thread that reports wait in queued_ (made by watch(), on another thread).
  int wake_fd_ = -1;
  std::vector<FileEvent> queued_;  // guarded by folders_mutex_
  std::string init_error_;
  std::mutex folders_mutex_;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder
  std::unordered_map<int, Ancestor> ancestors_;   // watch descriptor -> folders waited for there
  std::thread thread_;
};

// The watcher's handler: creation and content/rename changes become candidates.
void on_file_event(FolderWatchCell& cell, const FileEventReport& report);
void on_file_event(const FileEventReport& report);

}  // namespace qv::folder_watch
