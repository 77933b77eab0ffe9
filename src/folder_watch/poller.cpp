#include "folder_watch/poller.h"

#include <vector>

#include "platform/events.h"
#include "platform/runtime.h"
#include "support/files.h"

namespace qv::folder_watch {

namespace {

bool is_valid_utf8(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return qv::lossy_utf8(text) == text;  // decoding changes only bad bytes
  }
  return true;
}

}  // namespace

std::optional<std::string_view> media_type_for_path(std::string_view path) {
  const auto split = split_plain_name(path);
  if (!split) return std::nullopt;
  const std::string_view name = split->name;
  if (!is_valid_utf8(name)) return std::nullopt;
  if (name.front() == '.') return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& type : MEDIA_TYPES) {
    if (type.extension.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == type.extension[i];
    }
    if (same) return type.mime;
  }
  return std::nullopt;
}

bool is_video(std::string_view mime) { return mime.starts_with("video/"); }

namespace {

// Size and modification time; a time that is missing or not valid counts as zero.
ObservedPair observed_pair(const qv::FileStatus& status) {
  ObservedPair pair;
  pair.size = status.size;
  if (status.modified && status.modified->nanoseconds >= 0 && status.modified->nanoseconds <= 999'999'999) {
    pair.mtime_sec = status.modified->seconds;
    pair.mtime_nsec = static_cast<std::uint32_t>(status.modified->nanoseconds);
  }
  return pair;
}

struct ReadyFile {
  std::string path;
  qv::FileStatus status;
};

// Turns one stable file into a pending upload unless it belongs to no watch, is older than
// its watch, was uploaded before or is pending already. Caller holds the lock.
bool promote(FolderWatchState& state, const ReadyFile& file) {
  const auto split = split_plain_name(file.path);
  if (!split || split->parent.empty()) return false;
  const Watch* watch = nullptr;
  for (const auto& w : state.watches) {
    if (is_same_folder(w.path, split->parent)) {
      watch = &w;
      break;
    }
  }
  if (!watch) return false;
  auto mime = media_type_for_path(file.path);
  if (!mime) return false;
  const std::uint64_t t = std::max(file.status.birth_ms(), file.status.modified_ms());
  if (t < watch->since) return false;
  std::string fingerprint = make_fingerprint(file.path, file.status.size, file.status.modified_ms());
  if (state.done_set.contains(fingerprint)) return false;
  for (const auto& [id, upload] : state.pending) {
    if (upload.fingerprint == fingerprint) return false;
  }
  PendingUpload upload;
  upload.id = state.next_id++;
  upload.watchId = watch->id;
  upload.orgId = watch->orgId;
  upload.folderId = watch->folderId;
  upload.name = split->name.empty() ? std::string(FALLBACK_FILE_NAME) : qv::lossy_utf8(split->name);
  upload.mime = std::string(*mime);
  upload.size = file.status.size;
  upload.tooLarge = file.status.size > (is_video(*mime) ? MAX_VIDEO_FILE_BYTES : MAX_FILE_BYTES);
  upload.path = file.path;
  upload.fingerprint = std::move(fingerprint);
  const std::uint64_t id = upload.id;
  state.pending.emplace(id, std::move(upload));
  return true;
}

}  // namespace

bool run_poller_pass(FolderWatchCell& cell) {
  std::vector<std::string> paths;
  {
    auto state = cell.lock();
    if (state->candidates.empty()) return false;
    paths.reserve(state->candidates.size());
    for (const auto& [path, candidate] : state->candidates) paths.push_back(path);
  }

  // File status without the lock: a slow disk must not hold up the commands.
  std::vector<qv::Result<qv::FileStatus>> statuses;
  statuses.reserve(paths.size());
  for (const auto& path : paths) statuses.push_back(qv::file_status_nofollow(path));

  bool added = false;
  auto state = cell.lock();
  const MonoInstant now = state->monotonic_now();
  std::vector<ReadyFile> ready;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto it = state->candidates.find(paths[i]);
    if (it == state->candidates.end()) continue;  // removed meanwhile
    const auto& status = statuses[i];
    if (!status.ok() || !status->is_single_link_regular()) {
      state->candidates.erase(it);
      continue;
    }
    Candidate& candidate = it->second;
    if (now > candidate.first_seen && now - candidate.first_seen > std::chrono::seconds(CANDIDATE_MAX_AGE_SECS)) {
      state->candidates.erase(it);
      continue;
    }
    const ObservedPair observed = observed_pair(*status);
    if (!candidate.last_observed || *candidate.last_observed != observed) {
      candidate.last_observed = observed;
      candidate.last_change = now;
      continue;
    }
    if (observed.size == 0) continue;
    if (now < candidate.last_change) continue;
    auto mime = media_type_for_path(paths[i]);
    const std::int64_t threshold = (mime && is_video(*mime)) ? VIDEO_STABLE_SECS : STABLE_SECS;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - candidate.last_change).count();
    if (elapsed < threshold) continue;
    state->candidates.erase(it);
    ready.push_back(ReadyFile{paths[i], *status});
  }
  for (const auto& file : ready) added = promote(*state, file) || added;
  return added;
}

namespace {

void send_ready_event(const AppContext& app) {
  const std::string name(READY_EVENT);
  if (!qv::platform::check_event_name(name)) return;
  // Delivery is best effort: without a main window or a listening page the event is lost
  // and the page finds the uploads by asking for them.
  (void)qv::platform::send_page_event(app, std::string(MAIN_WINDOW_LABEL), name, nullptr);
}

}  // namespace

void run_poller(FolderWatchCell& cell, const AppContext& app, std::stop_token stop) {
  while (!stop.stop_requested()) {
    qv::platform::pause_thread(std::chrono::milliseconds(POLL_INTERVAL_MS));
    if (stop.stop_requested()) return;
    if (run_poller_pass(cell)) send_ready_event(app);
  }
}

void run_poller(const AppContext& app) {
  run_poller(FOLDER_WATCH, app, std::stop_token{});
  std::abort();  // an empty stop token never asks to stop
}

void poller_thread_entry(AppContext app) { run_poller(app); }

void start_poller(const AppContext& app) {
  auto thread = qv::platform::start_thread("qv-poller", 0, [app] { poller_thread_entry(app); });
  if (!thread.ok()) qv::platform::fatal_error("failed to spawn thread: " + thread.error());
  // The handle goes here: the thread runs detached for the life of the process.
}

}  // namespace qv::folder_watch
