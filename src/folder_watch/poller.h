#pragma once
// The poller: promotes candidates whose size and modification time have stopped changing
// into pending uploads, and tells the page.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "folder_watch/state.h"

namespace qv::folder_watch {

inline constexpr std::uint64_t POLL_INTERVAL_MS = 500;
inline constexpr std::int64_t STABLE_SECS = 3;
inline constexpr std::int64_t VIDEO_STABLE_SECS = 6;
inline constexpr std::int64_t CANDIDATE_MAX_AGE_SECS = 21600;
inline constexpr std::uint64_t MAX_FILE_BYTES = 31457280;
inline constexpr std::uint64_t MAX_VIDEO_FILE_BYTES = 209715200;
inline constexpr std::string_view FALLBACK_FILE_NAME = "file";
inline constexpr std::string_view READY_EVENT = "folder-uploads:ready";

struct MediaType {
  std::string_view extension;
  std::string_view mime;
};
inline constexpr MediaType MEDIA_TYPES[] = {
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},
    {"gif", "image/gif"},  {"webp", "image/webp"}, {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},  {"mov", "video/quicktime"}, {"webm", "video/webm"},
};

// The MIME type for a file name's extension, or nothing (hidden, not UTF-8, no extension).
std::optional<std::string_view> media_type_for_path(std::string_view path);

bool is_video(std::string_view mime);

// One pass of the poller over the candidates (no pause). Returns whether at least one
// pending upload was added.
bool run_poller_pass(FolderWatchCell& cell);

// Starts the detached poller thread; a failure to start it is fatal.
void start_poller(const AppContext& app);
[[noreturn]] void poller_thread_entry(AppContext app);
[[noreturn]] void run_poller(const AppContext& app);
// The poller loop over one cell, until the stop token is triggered: a pause, a pass, and
// the ready event when the pass added something.
void run_poller(FolderWatchCell& cell, const AppContext& app, std::stop_token stop);

}  // namespace qv::folder_watch
