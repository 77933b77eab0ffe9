#include "folder_watch/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "folder_watch/scan.h"
#include "folder_watch/state.h"
#include "support/text.h"
#include "platform/runtime.h"
#include "platform/paths.h"
#include "support/files.h"

namespace qv::folder_watch {
namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF | IN_ONLYDIR;
// An ancestor of a watched folder that has gone: new names in it, and its own going.
constexpr std::uint32_t ANCESTOR_MASK = IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;
// One inode has one watch: a folder that is both watched and the ancestor of a gone one
// gets both masks, never loses one.
constexpr std::uint32_t ADD = IN_MASK_ADD;
// Tries at most this often, in one go, to catch a folder that comes back while it is being
// waited for.
constexpr int REARM_ATTEMPTS = 8;

FileEventKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return FileEventKind::Create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return FileEventKind::ModifyContent;
  if (mask & IN_MOVED_TO) return FileEventKind::ModifyRename;
  if (mask & IN_ATTRIB) return FileEventKind::ModifyMetadata;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) return FileEventKind::Remove;
  return FileEventKind::Other;
}

}  // namespace

FolderWatcher::FolderWatcher(FileEventHandler handler) : handler_(std::move(handler)) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    init_error_ = qv::os_error_text(errno);
    return;
  }
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_fd_ = stop_fd_ < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    init_error_ = qv::os_error_text(errno);
    if (stop_fd_ >= 0) close(stop_fd_);
    stop_fd_ = -1;
    close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] {
    qv::platform::name_this_thread("qv-watcher");
    run();
  });
}

FolderWatcher::~FolderWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // The event thread polls this descriptor; a failed write could only mean a full counter.
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

qv::Result<void> FolderWatcher::watch(const std::string& folder) {
  if (inotify_fd_ < 0) return qv::make_error(init_error_);
  // The system would watch the folder named by the part before the NUL.
  if (qv::holds_nul(folder)) return qv::make_error(std::string(qv::PATH_HOLDS_NUL));
  // Held across the call so that the event thread cannot see the folder's first events
  // before it knows the folder.
  std::lock_guard lock(folders_mutex_);
  int wd = inotify_add_watch(inotify_fd_, folder.c_str(), WATCH_MASK | ADD);
  if (wd >= 0) {
    folders_[wd] = folder;
    return {};
  }
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) {
    // Missing now (an unmounted drive, a folder being restored): watched once it is there, as
    // one that goes while watched. When it came meanwhile, its report goes out from the
    // event thread like every other.
    const std::size_t before = queued_.size();
    rearm(folder, queued_);
    if (queued_.size() != before) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }
  }
  return qv::make_error(qv::os_error_text(err));
}

void FolderWatcher::run() {
  // Large enough for many events at once; inotify never splits one event across reads.
  alignas(struct inotify_event) char buffer[64 * 1024];
  pollfd fds[3] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      handler_(qv::make_error(qv::os_error_text(errno)));
      return;
    }
    if (fds[1].revents) return;
    if (fds[2].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
      std::vector<FileEvent> queued;
      {
        std::lock_guard lock(folders_mutex_);
        queued.swap(queued_);
      }
      for (auto& event : queued) handler_(FileEventReport(std::move(event)));
    }
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t len = read(inotify_fd_, buffer, sizeof buffer);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handler_(qv::make_error(qv::os_error_text(errno)));
      return;
    }
    // Consecutive events of the same kind travel as one report with several paths.
    std::vector<FileEvent> events;
    {
      std::lock_guard lock(folders_mutex_);
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          events.push_back(FileEvent{FileEventKind::Other, {}});
          continue;
        }
        if (ev->mask & (IN_IGNORED | IN_MOVE_SELF)) {
          // Deleted (the watch is gone) or renamed away (the watch would follow it elsewhere).
          lost(ev->wd, (ev->mask & IN_MOVE_SELF) != 0, events);
          continue;
        }
        if (ev->len == 0) continue;  // the folder itself, not an entry in it
        const std::string name = ev->name;  // NUL-padded by the kernel
        if (auto anc = ancestors_.find(ev->wd); anc != ancestors_.end() && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          std::vector<std::string> back;
          std::erase_if(anc->second.awaited, [&](const Awaited& a) {
            if (a.name != name) return false;
            back.push_back(a.folder);
            return true;
          });
          if (anc->second.awaited.empty()) {
            ancestors_.erase(anc);
            if (!folders_.contains(ev->wd)) inotify_rm_watch(inotify_fd_, ev->wd);
          }
          for (const auto& folder : back) rearm(folder, events);
        }
        auto it = folders_.find(ev->wd);
        if (it == folders_.end()) continue;
        // Joined as the catch-up scan joins, so both name one file by the same key.
        std::string path = qv::platform::path_join(it->second, name);
        FileEventKind kind = kind_of(ev->mask);
        if (!events.empty() && events.back().kind == kind && !events.back().paths.empty()) {
          auto& paths = events.back().paths;
          if (paths.back() != path) paths.push_back(std::move(path));
        } else {
          events.push_back(FileEvent{kind, {std::move(path)}});
        }
      }
    }
    for (auto& event : events) {
      if (event.paths.empty()) {
        handler_(qv::make_error(std::string("event queue overflowed")));
      } else {
        handler_(FileEventReport(std::move(event)));
      }
    }
  }
}

void FolderWatcher::lost(int wd, bool remove_watch, std::vector<FileEvent>& events) {
  std::vector<std::string> gone;
  if (auto it = folders_.find(wd); it != folders_.end()) {
    gone.push_back(std::move(it->second));
    folders_.erase(it);
  }
  if (auto it = ancestors_.find(wd); it != ancestors_.end()) {
    for (auto& a : it->second.awaited) gone.push_back(std::move(a.folder));
    ancestors_.erase(it);
  }
  if (gone.empty()) return;  // a watch given up before (its IN_IGNORED comes last)
  // A folder renamed away is still there: its watch would go on reporting under the old path.
  if (remove_watch) inotify_rm_watch(inotify_fd_, wd);
  for (const auto& folder : gone) rearm(folder, events);
}

void FolderWatcher::rearm(const std::string& folder, std::vector<FileEvent>& events) {
  for (int attempt = 0; attempt < REARM_ATTEMPTS; ++attempt) {
    const int wd = inotify_add_watch(inotify_fd_, folder.c_str(), WATCH_MASK | ADD);
    if (wd >= 0) {
      folders_[wd] = folder;
      events.push_back(FileEvent{FileEventKind::FolderBack, {folder}});
      return;
    }
    // The nearest ancestor that exists is watched for the next name on the way down.
    std::string child = folder;
    int ancestor = -1;
    std::string name;
    while (ancestor < 0) {
      const auto split = split_plain_name(child);
      if (!split || split->parent.empty()) return;  // nothing left to wait in
      name = std::string(split->name);
      child = std::string(split->parent);
      ancestor = inotify_add_watch(inotify_fd_, child.c_str(), ANCESTOR_MASK | ADD);
    }
    Ancestor& entry = ancestors_[ancestor];
    entry.path = child;
    entry.awaited.push_back(Awaited{folder, name});
    // The name may have come between the failed watch and this one; then its creation was
    // not seen, and the way down is tried again now.
    struct stat st{};
    const std::string next = qv::platform::path_join(child, name);
    if (::stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    entry.awaited.pop_back();
    if (entry.awaited.empty()) {
      ancestors_.erase(ancestor);
      if (!folders_.contains(ancestor)) inotify_rm_watch(inotify_fd_, ancestor);
    }
  }
}

void on_file_event(FolderWatchCell& cell, const FileEventReport& report) {
  if (!report.ok()) return;
  const FileEvent& event = report.value();
  switch (event.kind) {
    case FileEventKind::Create:
    case FileEventKind::ModifyContent:
    case FileEventKind::ModifyRename:
      break;
    case FileEventKind::FolderBack:
      // Files that came with the folder are offered as the catch-up scan offers them.
      for (const auto& folder : event.paths) catch_up_folder(cell, folder);
      return;
    default:
      return;
  }
  auto state = cell.lock();
  for (const auto& path : event.paths) add_candidate(*state, path);
}

void on_file_event(const FileEventReport& report) { on_file_event(FOLDER_WATCH, report); }

}  // namespace qv::folder_watch

namespace qv::folder_watch {

void rebuild_watcher(FolderWatchCell& cell) {
  std::lock_guard rebuild(WATCHER_REBUILD_LOCK);
  std::vector<std::string> folders;
  {
    auto state = cell.lock();
    folders.reserve(state->watches.size());
    for (const auto& watch : state->watches) folders.push_back(watch.path);
  }
  auto watcher = std::make_unique<FolderWatcher>(
      [&cell](const FileEventReport& report) { on_file_event(cell, report); });
  for (const auto& folder : folders) {
    auto watched = watcher->watch(folder);
    if (!watched.ok()) {
      std::string line = qv::format_text(CANNOT_WATCH_FORMAT, {folder, watched.error()});
      line += '\n';
      // Written whole: a folder text holding a NUL is shown to its end.
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  std::unique_ptr<FolderWatcher> old;
  {
    auto state = cell.lock();
    old = std::exchange(state->watcher, std::move(watcher));
  }
  old.reset();  // outside the state lock: its thread may be waiting for that lock
}

void rebuild_watcher() { rebuild_watcher(FOLDER_WATCH); }

}  // namespace qv::folder_watch
