#pragma once
// Group commit of the store file. A command changes the state under its lock, notes how to
// undo the change and asks for it to be saved (submit); then, without the lock, it waits until
// a store write that holds the change has reached the disk (committed). One write runs at a
// time: it makes the text of the whole state under the lock and writes it after releasing it,
// so changes that come while a write runs share the next one, and the writes follow one
// another in order (an older state never replaces a newer one). A write that fails undoes,
// newest first, every change that is not on disk yet, and each of them is answered with the
// write's error: the page is never told that something was saved that is not on disk, and the
// state in memory stays what the store file holds. A change is answered once, by the first
// write that held it or by the undo of a failed one; a later write never changes that answer,
// however long the answer waits to be collected.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_watch/state.h"
#include "platform/runtime.h"
#include "support/result.h"

namespace qv::folder_watch {

class StoreCommits {
 public:
  // Where the state's store file lies; nothing when it has none (then a save writes nothing
  // and succeeds, as the commands keep working on the state in memory).
  using PathOf = std::function<std::optional<std::filesystem::path>(const FolderWatchState&)>;
  // Writes the store's text to the store path (by default write_store_text, store.h).
  using Write = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;

  // Saves the state of `cell` to the store file that path_of names (by default
  // store_file_path of the state's application), through `write`.
  explicit StoreCommits(FolderWatchCell& cell, PathOf path_of = {}, Write write = {});
  StoreCommits(const StoreCommits&) = delete;
  StoreCommits& operator=(const StoreCommits&) = delete;

  // Records a change that the caller has just made to `state`, the state of this cell, whose
  // lock it holds: `undo` puts back what the change did, `saved` (when given) runs once a
  // write on disk holds it. Starts a write unless one runs. Returns the change's number, for
  // committed().
  std::uint64_t submit(FolderWatchState& state, StoreUndo undo, StoreSaved saved = {});

  // One more answer to a change that is still in the state's `unsaved` (the caller holds the
  // cell's lock): it is collected with committed() or wait_committed() like the first, and
  // is the same answer. False when the change is not waited for.
  bool follow(std::uint64_t change);

  // Waits, without occupying a thread, for the answer to change `change`: success once a write
  // holding it has reached the disk; the write's error once one failed (the change is then
  // undone). Each change is waited for once, and once more for each follow().
  qv::platform::Awaitable<Result<void>> committed(std::uint64_t change);

  // The same for a caller that is not a task: blocks the calling thread.
  Result<void> wait_committed(std::uint64_t change);

  // How many store writes have been made.
  std::uint64_t writes();
  // Blocks until no write runs (for an owner that is about to go).
  void wait_idle();

 private:
  struct Waiter {
    // Set once, by the first write that held the change or by its undo; never replaced.
    std::optional<Result<void>> answer;
    // The tasks waiting for the answer.
    std::vector<std::function<void(Result<void>)>> resumes;
    // How many times the answer is still to be collected.
    std::size_t collectors = 1;
  };
  // Hands one collector its answer; the waiter goes with the last one. mutex_ is held.
  void collected(std::map<std::uint64_t, Waiter>::iterator it, std::size_t count);
  void start_write_locked();
  void write_loop();
  void answer_through(std::uint64_t last, const Result<void>& answer);

  FolderWatchCell& cell_;
  PathOf path_of_;
  Write write_;
  // Guards the waiters and the writing flag; taken after the cell's lock, never before it.
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::uint64_t, Waiter> waiters_;
  bool writing_ = false;
  std::uint64_t writes_ = 0;
};

// The group commit of FOLDER_WATCH, which the folder commands use.
StoreCommits& store_commits();

}  // namespace qv::folder_watch
