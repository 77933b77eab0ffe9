#pragma once
// The folder-upload state shared by the watcher, the poller, the start-up and the page
// commands: the watched folders, the fingerprints of uploaded files, the pending uploads and
// the candidates, all behind one process-wide lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/app_context.h"
#include "support/result.h"

namespace qv::platform {
class PathService;
}

namespace qv::folder_watch {

using AppContext = qv::platform::AppContext;

inline constexpr std::string_view STORE_FILE_NAME = "folder-uploads.json";
// The one window; folder events go to it and folder commands come only from it.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view NOT_INITIALISED_MESSAGE = "folder watch not initialised";

// One watched folder. Field order is the order of the members in the store file.
struct Watch {
  std::string id;             // "w" followed by the milliseconds of the moment it was added
  std::string path;           // the folder, canonical when it could be resolved
  std::string orgId;
  std::string workspaceName;
  std::optional<std::string> folderId;
  std::optional<std::string> folderName;
  std::uint64_t since = 0;    // ms since 1970 from which files in the folder count

  bool operator==(const Watch&) const = default;
};

// The content of the store file.
struct Stored {
  std::vector<Watch> watches;
  std::vector<std::string> done;  // fingerprints, oldest first

  bool operator==(const Stored&) const = default;
};

using MonoInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonoInstant()>;

// Size and modification time as the poller last saw them.
struct ObservedPair {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;

  bool operator==(const ObservedPair&) const = default;
};

// A file seen directly inside a watched folder that has not become pending yet.
struct Candidate {
  std::optional<ObservedPair> last_observed;  // empty until the poller's first look
  MonoInstant last_change;                    // when the pair last changed (or insertion)
  MonoInstant first_seen;                     // insertion
};

// A file ready for upload. The first eight fields are what the page sees.
struct PendingUpload {
  std::uint64_t id = 0;
  std::string watchId;
  std::string orgId;
  std::optional<std::string> folderId;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  bool tooLarge = false;
  std::string path;         // absolute; never sent to the page
  std::string fingerprint;  // taken when the file became ready; never sent to the page
};

class FolderWatcher;  // watcher.h
struct FolderWatchState;
// Puts back what one change did to the state; run under the state lock (commit.h).
using StoreUndo = std::function<void(FolderWatchState&)>;
// What a change leaves in the state once a store write on disk holds it; run under the lock.
using StoreSaved = std::function<void(FolderWatchState&)>;

// A change that no store write on disk holds yet (StoreCommits, commit.h).
struct UnsavedChange {
  std::uint64_t change = 0;
  StoreUndo undo;
  StoreSaved saved;
};

// A confirmed upload whose store write has not ended yet: the organisation that confirmed it
// and the change that holds the confirmation.
struct ConfirmingUpload {
  std::string orgId;
  std::uint64_t change = 0;
};

struct FolderWatchState {
  explicit FolderWatchState(AppContext app);
  ~FolderWatchState();
  FolderWatchState(FolderWatchState&&) noexcept;
  FolderWatchState& operator=(FolderWatchState&&) noexcept;

  AppContext app;
  std::vector<Watch> watches;
  std::deque<std::string> done_order;          // oldest at the front; may hold a text twice
  std::unordered_set<std::string> done_set;    // the distinct texts of done_order
  std::map<std::uint64_t, PendingUpload> pending;
  std::unordered_map<std::string, Candidate> candidates;  // by absolute file path
  std::uint64_t next_id = 1;
  std::unique_ptr<FolderWatcher> watcher;      // none until the first rebuild_watcher
  // Source of monotonic instants for candidates and the poller; tests replace it.
  MonotonicClock monotonic_now;
  // Changes to be saved: the number of the last one, and those that no store write on disk
  // holds yet, oldest first, each with its undo (StoreCommits, commit.h).
  std::uint64_t store_changes = 0;
  std::deque<UnsavedChange> unsaved;
  // Confirmations still being written, by the pending upload's id: the upload has left
  // `pending`, and a second confirmation of it waits for the same write.
  std::unordered_map<std::uint64_t, ConfirmingUpload> confirming;
  // The read error of a store file that exists but could not be read at start: nothing is
  // saved over it in this run, and every save answers STORE_UNREADABLE (store.h).
  std::optional<std::string> store_unreadable;
  // Where the next trim of done_order goes on looking (done_list.h); only a hint. And how many
  // trims in a row looked at files and found none to forget.
  std::size_t trim_cursor = 0;
  unsigned trim_fruitless = 0;
};

// The holder of one FolderWatchState behind one mutex. Set at most once.
class FolderWatchCell;

// Access to the state for as long as the guard lives.
class FolderWatchGuard {
 public:
  FolderWatchState& operator*() const { return *state_; }
  FolderWatchState* operator->() const { return state_; }

 private:
  friend class FolderWatchCell;
  FolderWatchGuard(std::unique_lock<std::mutex> lock, FolderWatchState* state)
      : lock_(std::move(lock)), state_(state) {}
  std::unique_lock<std::mutex> lock_;
  FolderWatchState* state_;
};

class FolderWatchCell {
 public:
  FolderWatchCell() = default;
  // Stops the watcher before the state goes, since its thread takes this cell's lock.
  ~FolderWatchCell();
  FolderWatchCell(const FolderWatchCell&) = delete;
  FolderWatchCell& operator=(const FolderWatchCell&) = delete;

  // Puts the state in when the cell is empty and returns nothing; when the cell is already
  // set, the held state stays and the offered one is handed back.
  std::unique_ptr<FolderWatchState> set(std::unique_ptr<FolderWatchState> state);
  // Takes the lock. An empty cell is a fatal programming error.
  FolderWatchGuard lock();
  bool is_set();

 private:
  std::mutex mutex_;
  std::unique_ptr<FolderWatchState> state_;
};

// The process-wide state. Never destroyed, so detached threads may use it until exit.
extern FolderWatchCell& FOLDER_WATCH;
// Serialises watcher rebuilds; always taken before the FOLDER_WATCH lock.
extern std::mutex WATCHER_REBUILD_LOCK;

// Takes the FOLDER_WATCH lock; fatal "folder watch not initialised" when it was never set.
FolderWatchGuard lock_folder_watch();

// Replaces the watcher by one over the current watch list. Must be called without the
// state lock held.
void rebuild_watcher();
void rebuild_watcher(FolderWatchCell& cell);

// Writes the watches and done fingerprints to the store file; the caller holds the lock.
// The error is the write's (nothing is written, and that is no error, when the data folder
// has no name), or STORE_UNREADABLE when the store could not be read at start. The commands save through StoreCommits (commit.h) instead, which writes
// outside the lock and shares one write among the changes that come while one runs.
Result<void> save_store(const FolderWatchState& state);

// Adds a media file lying directly inside a watched folder as a candidate; an existing
// candidate is left as it is. The caller holds the lock.
void add_candidate(FolderWatchState& state, std::string path);

// The platform's path service; fatal when it was never registered.
std::shared_ptr<qv::platform::PathService> require_path_service(const AppContext& app);

// The user's home folder, or nothing when the platform cannot name it.
std::optional<std::string> home_folder_or_none(const AppContext& app);

// The wall clock as ms since 1970; 0 before 1970.
std::uint64_t now_unix_ms();

Watch clone_watch(const Watch& watch);

// A path split into its parent folder and its last component, when that is a plain name
// (not a root, "." or ".."). Trailing separators and "." components are ignored, as the
// component-wise comparison ignores them. The parent is empty for a single relative name.
struct SplitPath {
  std::string_view parent;
  std::string_view name;
};
std::optional<SplitPath> split_plain_name(std::string_view path);

// Whether `folder` names the same folder as `watch_path`, component by component.
bool is_same_folder(std::string_view watch_path, std::string_view folder);

// "{path}|{size}|{mtime_ms}" with the path shown as UTF-8 (bad bytes become U+FFFD).
std::string make_fingerprint(std::string_view path, std::uint64_t size, std::uint64_t mtime_ms);

}  // namespace qv::folder_watch
