/*
 * Holds the single folder-watch state behind a mutex, along with the shared helpers for that
 * state. FOLDER_WATCH is filled once by set, and every later lock hands out a guard that keeps the
 * mutex locked for the guard's life. A lock taken before set aborts the process. The helpers build
 * upload fingerprints, split paths into parent and name, compare folders, and admit paths as
 * candidates for the poller.
 */
#include "folder_watch/state.h"

#include <cstdio>
#include <cstdlib>

#include "folder_watch/poller.h"
#include "folder_watch/watcher.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/time.h"

namespace qv::folder_watch {

FolderWatchCell& FOLDER_WATCH = *new FolderWatchCell;
std::mutex WATCHER_REBUILD_LOCK;

FolderWatchState::FolderWatchState(AppContext app_)
    : app(std::move(app_)), monotonic_now([] { return std::chrono::steady_clock::now(); }) {}
FolderWatchState::~FolderWatchState() = default;
FolderWatchState::FolderWatchState(FolderWatchState&&) noexcept = default;
FolderWatchState& FolderWatchState::operator=(FolderWatchState&&) noexcept = default;

// The watcher is moved out under the mutex and destroyed only after the mutex is released, so its
// teardown never runs with the cell locked.
FolderWatchCell::~FolderWatchCell() {
  std::unique_ptr<FolderWatcher> watcher;
  {
    std::lock_guard lock(mutex_);
    if (state_) watcher = std::move(state_->watcher);
  }
  watcher.reset();
}

// Gives the argument back untouched when a state is already set, and nullptr once it has been
// stored; init_folder_uploads reads a non-null result as a second start-up.
std::unique_ptr<FolderWatchState> FolderWatchCell::set(std::unique_ptr<FolderWatchState> state) {
  std::lock_guard lock(mutex_);
  if (state_) return state;
  state_ = std::move(state);
  return nullptr;
}

FolderWatchGuard FolderWatchCell::lock() {
  std::unique_lock lock(mutex_);
  if (!state_) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(NOT_INITIALISED_MESSAGE.size()),
                 NOT_INITIALISED_MESSAGE.data());
    std::abort();
  }
  return FolderWatchGuard(std::move(lock), state_.get());
}

bool FolderWatchCell::is_set() {
  std::lock_guard lock(mutex_);
  return state_ != nullptr;
}

FolderWatchGuard lock_folder_watch() { return FOLDER_WATCH.lock(); }

Watch clone_watch(const Watch& watch) { return watch; }

std::uint64_t now_unix_ms() { return qv::wall_clock_now_ms(); }

// For example, path "/a/b.jpg" with size 10 and mtime 1500 gives "/a/b.jpg|10|1500", so a change
// to the size or the time makes a new fingerprint.
std::string make_fingerprint(std::string_view path, std::uint64_t size, std::uint64_t mtime_ms) {
  std::string text = qv::lossy_utf8(path);
  text += '|';
  text += std::to_string(size);
  text += '|';
  text += std::to_string(mtime_ms);
  return text;
}

std::shared_ptr<qv::platform::PathService> require_path_service(const AppContext& app) {
  return app.service<qv::platform::PathService>();
}

std::optional<std::string> home_folder_or_none(const AppContext& app) {
  auto home = require_path_service(app)->home_folder();
  if (!home.ok()) return std::nullopt;
  return std::move(home).value();
}

// Trailing "/" and "/." are stripped first: "/a/b/" becomes name "b" with parent "/a". "/x" has
// parent "/", while "b.jpg" has an empty parent. "/", "", "." and ".." give nothing.
std::optional<SplitPath> split_plain_name(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  std::string_view parent;
  if (slash != std::string_view::npos) parent = path.substr(0, slash == 0 ? 1 : slash);
  return SplitPath{parent, name};
}

bool is_same_folder(std::string_view watch_path, std::string_view folder) {
  // Paths built from a watch's own path match byte for byte; others need the full rule.
  return watch_path == folder || qv::paths_equal_componentwise(std::string(watch_path), std::string(folder));
}

// The exact byte comparison runs over every watch before the slower component-wise rule is tried.
void add_candidate(FolderWatchState& state, std::string path) {
  if (!media_type_for_path(path)) return;
  const auto split = split_plain_name(path);
  if (!split || split->parent.empty()) return;
  bool watched = false;
  for (const auto& watch : state.watches) {
    if (watch.path == split->parent) {
      watched = true;
      break;
    }
  }
  if (!watched) {
    for (const auto& watch : state.watches) {
      if (is_same_folder(watch.path, split->parent)) {
        watched = true;
        break;
      }
    }
  }
  if (!watched) return;
  // One lookup: an existing candidate keeps all its fields.
  auto [it, inserted] = state.candidates.try_emplace(std::move(path));
  if (!inserted) return;
  // first_seen and last_change both start now, and last_observed starts empty, so the poller's
  // first pass only records the size and time.
  const MonoInstant now = state.monotonic_now();
  it->second = Candidate{std::nullopt, now, now};
}

}  // namespace qv::folder_watch
