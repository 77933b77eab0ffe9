/*
 * Finds files that arrived in watched folders while nothing was watching them and hands them to
 * the poller as candidates. The watches are copied under the state lock, their folders are listed
 * without it, and the kept paths go back in under the lock through add_candidate. A file is kept
 * when it is a single-link regular file and the newer of its birth and modification times is at or
 * past the watch's cutoff. Whether a kept file is stable enough to upload is left to the poller.
 */
#include "folder_watch/scan.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/paths.h"
#include "support/files.h"
#include "support/time.h"

namespace qv::folder_watch {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The cutoff is the later of the window start and the watch's since. For example, with now at W +
// 5000 ms, where W is CATCH_UP_WINDOW_MS, the window starts at 5000, so a watch with since 3000
// gets a cutoff of 5000. A clock below the window clamps the start to 0. An unknown clock leaves
// since alone.
std::uint64_t cutoff_for(const Watch& watch, const WallClockMs& wall_clock) {
  const std::optional<std::uint64_t> now = wall_clock();
  if (!now) return watch.since;
  const std::uint64_t window_start = *now >= CATCH_UP_WINDOW_MS ? *now - CATCH_UP_WINDOW_MS : 0;
  return std::max(window_start, watch.since);
}

}  // namespace

namespace {

// Lists the watches' folders and keeps the regular files changed or made since the cutoff.
// Without the lock, so the watcher's events are never held up.
std::vector<std::string> recent_files(const std::vector<Watch>& watches, const WallClockMs& wall_clock) {
  std::vector<std::string> kept;
  for (const auto& watch : watches) {
    // A folder text holding a NUL cannot be listed: the system would list its prefix.
    if (qv::holds_nul(watch.path)) continue;
    std::unique_ptr<DIR, DirCloser> dir(opendir(watch.path.c_str()));
    if (!dir) continue;
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(dir.get());
      if (!entry) break;  // the end, or an error that ends this listing
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      std::string path = qv::platform::path_join(watch.path, name);
      auto status = qv::file_status_nofollow(path);
      if (!status.ok() || !status->is_single_link_regular()) continue;
      const std::uint64_t t = std::max(status->birth_ms(), status->modified_ms());
      // The newer of the two times is used, so a file with an old modification time still counts
      // when its birth time is recent.
      if (t >= cutoff_for(watch, wall_clock)) kept.push_back(std::move(path));
    }
  }
  return kept;
}

void add_candidates(FolderWatchCell& cell, std::vector<std::string> kept) {
  auto state = cell.lock();
  // add_candidate may refuse a path, for a wrong media type or a watch removed meanwhile, so the
  // reserve is only an upper bound.
  state->candidates.reserve(state->candidates.size() + kept.size());
  for (auto& path : kept) add_candidate(*state, std::move(path));
}

}  // namespace

// Working from copies means a watch removed during the listing is not seen here, but add_candidate
// checks the live watches again under the lock.
void catch_up_scan(FolderWatchCell& cell, const WallClockMs& wall_clock) {
  std::vector<Watch> watches;
  {
    auto state = cell.lock();
    watches.reserve(state->watches.size());
    for (const auto& watch : state->watches) watches.push_back(clone_watch(watch));
  }
  add_candidates(cell, recent_files(watches, wall_clock));
}

void catch_up_folder(FolderWatchCell& cell, const std::string& folder, const WallClockMs& wall_clock) {
  std::vector<Watch> watches;
  {
    auto state = cell.lock();
    for (const auto& watch : state->watches) {
      if (is_same_folder(watch.path, folder)) watches.push_back(clone_watch(watch));
    }
  }
  // With no matching watch, the lock is not taken a second time.
  if (watches.empty()) return;
  add_candidates(cell, recent_files(watches, wall_clock));
}

// A clock before 1970 gives nothing, which makes cutoff_for fall back to the watch's since.
std::optional<std::uint64_t> wall_clock_ms() {
  const qv::WallTime now = qv::wall_clock_now();
  if (now.seconds < 0) return std::nullopt;
  return qv::millis_since_epoch(now);
}

void catch_up_folder(FolderWatchCell& cell, const std::string& folder) {
  catch_up_folder(cell, folder, wall_clock_ms);
}

void catch_up_scan() { catch_up_scan(FOLDER_WATCH, wall_clock_ms); }

}  // namespace qv::folder_watch
