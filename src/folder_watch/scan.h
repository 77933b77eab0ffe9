#pragma once
// The catch-up scan at start-up: recent files that arrived while the application was not
// running become candidates.
#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "folder_watch/state.h"

namespace qv::folder_watch {

inline constexpr std::uint64_t CATCH_UP_WINDOW_MS = 1209600000;

// The wall clock as ms since 1970, or nothing when it stands before 1970.
using WallClockMs = std::function<std::optional<std::uint64_t>()>;

void catch_up_scan();
void catch_up_scan(FolderWatchCell& cell, const WallClockMs& wall_clock);

// The same scan over the watches of one folder only, for a watched folder that has come back
// after it was gone (the watcher's FolderBack).
void catch_up_folder(FolderWatchCell& cell, const std::string& folder);
void catch_up_folder(FolderWatchCell& cell, const std::string& folder, const WallClockMs& wall_clock);

// The system's wall clock in that form.
std::optional<std::uint64_t> wall_clock_ms();

}  // namespace qv::folder_watch
