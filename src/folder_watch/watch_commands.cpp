// The watched-folder commands: list, add (through the folder picker), retarget, remove.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "folder_watch/commands.h"
#include "folder_watch/commit.h"
#include "platform/facilities/dialogs.h"
#include "platform/paths.h"
#include "support/files.h"

namespace qv::folder_watch {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::atomic<bool> PICKER_OPEN{false};

namespace {

// Absent values become null, so the page always gets both folder keys.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The picker's settings: the title, the main window's native view, home/Downloads.
qv::platform::FolderPickerOptions picker_options(const AppContext& app) {
  qv::platform::FolderPickerOptions options;
  options.title = std::string(PICKER_TITLE);
  // When the main window or its native view cannot be found, the picker opens with no parent.
  if (auto main = qv::platform::find_window(app, std::string(MAIN_WINDOW_LABEL))) {
    if (auto view = qv::platform::native_window_view(*main); view.ok()) options.parent = *view;
  }
  // When home cannot be named, no start folder is set.
  if (auto home = qv::platform::home_folder(app); home.ok()) {
    options.start_folder = qv::platform::path_join(*home, std::string(PICKER_START_FOLDER));
  }
  return options;
}

}  // namespace

// Builds what the page sees of a watch. A path under home is shown relative to it: with home
// "/home/a", the path "/home/a/Pictures/in" shows as "~/Pictures/in", and "/home/a" itself shows
// as "~". The name is the path's last plain component as lossy UTF-8; a path with no such
// component falls back to the display path.
WatchInfo make_watch_info(const Watch& watch, const std::optional<std::string>& home) {
  WatchInfo info;
  info.displayPath = watch.path;
  if (home) {
    if (auto rest = qv::strip_prefix_componentwise(watch.path, *home)) {
      info.displayPath = rest->empty() ? "~" : "~/" + qv::path_text(*rest);
    }
  }
  if (auto name = qv::plain_file_name(watch.path)) {
    info.name = qv::lossy_utf8(*name);
  } else {
    info.name = info.displayPath;
  }
  info.id = watch.id;
  info.orgId = watch.orgId;
  info.workspaceName = watch.workspaceName;
  info.folderId = watch.folderId;
  info.folderName = watch.folderName;
  return info;
}

// The reply holds only the display form of the path, never the absolute path.
ordered_json write_watch_info(const WatchInfo& info) {
  ordered_json o = ordered_json::object();
  o["id"] = info.id;
  o["name"] = info.name;
  o["displayPath"] = info.displayPath;
  o["orgId"] = info.orgId;
  o["workspaceName"] = info.workspaceName;
  o["folderId"] = optional_text(info.folderId);
  o["folderName"] = optional_text(info.folderName);
  return o;
}

// An absent info is answered with JSON null.
ordered_json watch_info_reply(const std::optional<WatchInfo>& info) {
  return info ? write_watch_info(*info) : ordered_json(nullptr);
}

// Returns the first match in list order. The pointer points into the vector, so it holds only
// while the lock is held and the list is unchanged.
const Watch* find_watch_by_path(const std::vector<Watch>& watches, const fs::path& path) {
  for (const Watch& w : watches) {
    if (qv::paths_equal_componentwise(w.path, path)) return &w;
  }
  return nullptr;
}

qv::Error not_a_folder_error() { return qv::Error{std::string(NOT_A_FOLDER)}; }

Awaitable<CommandReply> folder_uploads_list(ShellWindow caller) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  ordered_json list = ordered_json::array();
  {
    // Home is looked up once for the whole list, and the watches are reported in their stored
    // order.
    auto state = lock_folder_watch();
    const std::optional<std::string> home = home_folder_or_none(state->app);
    for (const Watch& w : state->watches) list.push_back(write_watch_info(make_watch_info(w, home)));
  }
  co_return list;
}

// GCC 12 reports the coroutine frame's own allocator pair (asio's aligned new and its sized
// delete) as mismatched in this body; the pair is asio's and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<CommandReply> folder_uploads_add(ShellWindow caller, std::string orgId,
                                           std::string workspaceName,
                                           std::optional<std::string> folderId,
                                           std::optional<std::string> folderName) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  // Released when this body ends, before the reply goes out, and also when the request is
  // dropped while it waits for the picker.
  PickerClaim claim;
  // When the claim does not hold, the command answers null without showing a picker.
  if (!claim.holds()) co_return ordered_json(nullptr);

  // The picker is shown and waited for on the blocking pool; this task waits without
  // holding a worker. (The job and its awaitable are named locals: GCC 12 destroys captures
  // of a temporary lambda inside a co_await expression twice.)
  auto dialogs = caller.app().service<qv::platform::DialogService>();
  auto show = [dialogs, options = picker_options(caller.app())] {
    return dialogs->choose_folder(options);
  };
  auto picking = qv::platform::start_blocking_job(std::move(show));
  auto job = co_await std::move(picking);
  // Three outcomes follow. A failed job is an error, an empty answer (the picker was dismissed) is
  // null, and an answer that holds an error is that error.
  if (!job.ok()) co_return qv::Error{job.error()};
  qv::platform::FolderPickerAnswer& answer = job.value();
  if (!answer) co_return ordered_json(nullptr);
  if (!answer->ok()) co_return qv::Error{answer->error()};

  fs::path path = answer->value();
  // Resolving or testing such a path would look at the folder named by its prefix.
  if (qv::holds_nul(path.native())) co_return not_a_folder_error();
  std::error_code ec;
  // Resolves links and relative parts when it can; otherwise the path is kept as chosen and stored
  // as it is.
  if (fs::path resolved = fs::canonical(path, ec); !ec) path = std::move(resolved);
  // A test that fails or finds something other than a folder both answer NOT_A_FOLDER.
  if (!fs::is_directory(path, ec)) co_return not_a_folder_error();

  WatchInfo info;
  StoreCommits& commits = store_commits();
  std::uint64_t change = 0;
  {
    auto state = lock_folder_watch();
    const std::optional<std::string> home = home_folder_or_none(state->app);
    // A folder that is already watched submits no change. For the same organisation, a repeated
    // add returns the existing watch; for another organisation, it is an error naming that watch's
    // workspace.
    if (const Watch* existing = find_watch_by_path(state->watches, path)) {
      if (existing->orgId == orgId) co_return write_watch_info(make_watch_info(*existing, home));
      co_return qv::Error{qv::format_text(ELSEWHERE_FORMAT, {existing->workspaceName})};
    }
    Watch watch;
    watch.id = std::string(WATCH_ID_PREFIX) + std::to_string(now_unix_ms());
    watch.path = qv::path_text(path);
    watch.orgId = std::move(orgId);
    watch.workspaceName = std::move(workspaceName);
    watch.folderId = std::move(folderId);
    watch.folderName = std::move(folderName);
    // Only files in the folder from this moment on count for this watch.
    watch.since = now_unix_ms();
    // The watch enters the state before its save, and the undo below takes it out again if no
    // write comes to hold it.
    state->watches.push_back(clone_watch(watch));
    change = commits.submit(*state, [id = watch.id](FolderWatchState& s) {
      // Undone newest first: the watch is the last one of its id.
      auto it = std::find_if(s.watches.rbegin(), s.watches.rend(), [&](const Watch& w) { return w.id == id; });
      if (it != s.watches.rend()) s.watches.erase(std::next(it).base());
    });
    // Built from the local copy while home is known; it is sent only after the save succeeds.
    info = make_watch_info(watch, home);
  }
  // Watched only once the store holds it: a watch the page is told of survives a restart.
  auto committing = commits.committed(change);
  // The wait happens after the lock block has ended, so other commands and the watcher can take
  // the lock meanwhile.
  Result<void> saved = co_await std::move(committing);
  if (!saved.ok()) co_return qv::Error{saved.error()};
  // Called with no state lock held, as rebuild_watcher requires; the new watcher then covers the
  // added folder.
  rebuild_watcher();
  co_return write_watch_info(info);
}
#pragma GCC diagnostic pop

// Points a watch, and every upload of it pending right now, at another destination folder. The old
// values are kept so the undo can put them back. An unknown id answers null and submits nothing.
Awaitable<CommandReply> folder_uploads_retarget(ShellWindow caller, std::string id,
                                                std::optional<std::string> folderId,
                                                std::optional<std::string> folderName) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  std::optional<WatchInfo> info;
  StoreCommits& commits = store_commits();
  std::uint64_t change = 0;
  {
    auto state = lock_folder_watch();
    const std::optional<std::string> home = home_folder_or_none(state->app);
    auto it = std::find_if(state->watches.begin(), state->watches.end(),
                           [&](const Watch& w) { return w.id == id; });
    if (it == state->watches.end()) co_return ordered_json(nullptr);
    // folderId is copied, not moved, because the pending uploads below take the same value.
    std::optional<std::string> old_id = std::exchange(it->folderId, folderId);
    std::optional<std::string> old_name = std::exchange(it->folderName, std::move(folderName));
    info = make_watch_info(*it, home);
    // Keyed by the upload's id, so the undo can find each upload again.
    std::map<std::uint64_t, std::optional<std::string>> old_pending;
    for (auto& [pid, upload] : state->pending) {
      if (upload.watchId == id) old_pending.emplace(pid, std::exchange(upload.folderId, folderId));
    }
    change = commits.submit(*state, [id, old_id, old_name, old_pending](FolderWatchState& s) {
      auto w = std::find_if(s.watches.begin(), s.watches.end(), [&](const Watch& x) { return x.id == id; });
      if (w != s.watches.end()) {
        w->folderId = old_id;
        w->folderName = old_name;
      }
      for (const auto& [pid, folder] : old_pending) {
        // An upload that has left pending in the meantime is skipped by the undo.
        if (auto p = s.pending.find(pid); p != s.pending.end()) p->second.folderId = folder;
      }
    });
  }
  auto committing = commits.committed(change);
  Result<void> saved = co_await std::move(committing);
  if (!saved.ok()) co_return qv::Error{saved.error()};
  co_return watch_info_reply(info);
}

Awaitable<CommandReply> folder_uploads_remove(ShellWindow caller, std::string id) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  StoreCommits& commits = store_commits();
  std::uint64_t change = 0;
  {
    auto state = lock_folder_watch();
    auto it = std::find_if(state->watches.begin(), state->watches.end(),
                           [&](const Watch& w) { return w.id == id; });
    if (it == state->watches.end()) co_return ordered_json(nullptr);
    // The position is kept so the undo can put the watch back where it was. The min clamps it when
    // the list has shrunk: an index of 3 with only 2 watches left inserts at the end.
    const std::size_t index = static_cast<std::size_t>(it - state->watches.begin());
    Watch removed = clone_watch(*it);
    state->watches.erase(it);
    std::vector<PendingUpload> uploads;
    std::erase_if(state->pending, [&](const auto& entry) {
      if (entry.second.watchId != id) return false;
      uploads.push_back(entry.second);
      return true;
    });
    std::vector<std::pair<std::string, Candidate>> files;
    std::erase_if(state->candidates, [&](const auto& entry) {
      const fs::path file(entry.first);
      // A candidate belongs to this watch when its absolute path's parent is the removed folder,
      // compared component by component.
      if (!file.has_parent_path() || !qv::paths_equal_componentwise(file.parent_path(), removed.path)) return false;
      files.emplace_back(entry.first, entry.second);
      return true;
    });
    change = commits.submit(*state, [index, removed, uploads, files](FolderWatchState& s) {
      s.watches.insert(s.watches.begin() + static_cast<std::ptrdiff_t>(std::min(index, s.watches.size())), removed);
      // The undo uses emplace and try_emplace, so an entry that appeared under the same key in the
      // meantime is kept and not overwritten.
      for (const auto& upload : uploads) s.pending.emplace(upload.id, upload);
      for (const auto& [path, candidate] : files) s.candidates.try_emplace(path, candidate);
    });
  }
  // The folder stops being watched once the store no longer holds it; a failed save keeps
  // the watch, its pending uploads and its candidates as they were.
  auto committing = commits.committed(change);
  Result<void> saved = co_await std::move(committing);
  if (!saved.ok()) co_return qv::Error{saved.error()};
  // Called after the lock is released; the rebuilt watcher no longer includes the removed folder.
  rebuild_watcher();
  co_return ordered_json(nullptr);
}

}  // namespace qv::folder_watch
