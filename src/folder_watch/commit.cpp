#include "folder_watch/commit.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "folder_watch/store.h"

namespace qv::folder_watch {

StoreCommits::StoreCommits(FolderWatchCell& cell, PathOf path_of, Write write)
    : cell_(cell), path_of_(std::move(path_of)), write_(std::move(write)) {
  if (!path_of_) path_of_ = [](const FolderWatchState& state) { return store_file_path(state.app); };
  if (!write_) write_ = write_store_text;
}

std::uint64_t StoreCommits::submit(FolderWatchState& state, StoreUndo undo, StoreSaved saved) {
  const std::uint64_t change = ++state.store_changes;
  state.unsaved.push_back(UnsavedChange{change, std::move(undo), std::move(saved)});
  std::lock_guard lock(mutex_);
  // Registered while the cell's lock is held: the write that takes this state's text (under
  // the same lock) finds the waiter, however soon it ends.
  waiters_.emplace(change, Waiter{});
  if (!writing_) start_write_locked();
  return change;
}

void StoreCommits::start_write_locked() {
  writing_ = true;
  asio::post(qv::platform::blocking_executor(), [this] { write_loop(); });
}

bool StoreCommits::follow(std::uint64_t change) {
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(change);
  if (it == waiters_.end()) return false;
  ++it->second.collectors;
  return true;
}

void StoreCommits::collected(std::map<std::uint64_t, Waiter>::iterator it, std::size_t count) {
  it->second.collectors -= std::min(count, it->second.collectors);
  if (it->second.collectors == 0) waiters_.erase(it);
}

void StoreCommits::answer_through(std::uint64_t last, const Result<void>& answer) {
  // mutex_ is held.
  for (auto it = waiters_.begin(); it != waiters_.end() && it->first <= last;) {
    auto next = std::next(it);
    Waiter& waiter = it->second;
    // An answer given before (a failed write undid the change) stands, also while no task
    // has collected it yet.
    if (!waiter.answer) {
      waiter.answer = answer;
      std::vector<std::function<void(Result<void>)>> resumes = std::move(waiter.resumes);
      waiter.resumes.clear();
      for (auto& resume : resumes) resume(answer);
      collected(it, resumes.size());
    }
    it = next;
  }
  answered_.notify_all();
}

void StoreCommits::write_loop() {
  for (;;) {
    std::optional<std::filesystem::path> path;
    std::string text;
    std::uint64_t last = 0;
    bool refused = false;
    {
      auto state = cell_.lock();
      last = state->store_changes;
      // A store that exists but could not be read is never written over.
      refused = state->store_unreadable.has_value();
      if (!refused) path = path_of_(*state);
      if (path) text = store_text(state->watches, state->done_order);
    }
    Result<void> written = refused ? Result<void>(make_error(std::string(STORE_UNREADABLE)))
                           : path  ? write_(*path, text)
                                   : Result<void>{};
    {
      auto state = cell_.lock();
      if (written.ok()) {
        while (!state->unsaved.empty() && state->unsaved.front().change <= last) {
          StoreSaved saved = std::move(state->unsaved.front().saved);
          state->unsaved.pop_front();
          if (saved) saved(*state);
        }
      } else {
        // Every change not on disk is undone, also those made while this write ran: they were
        // made on top of the ones it failed to save. Newest first, so each undo finds the
        // state as its change left it. A change made after this (on the state as it is then)
        // is a new one, for the next write.
        last = state->store_changes;
        while (!state->unsaved.empty()) {
          StoreUndo undo = std::move(state->unsaved.back().undo);
          state->unsaved.pop_back();
          if (undo) undo(*state);
        }
      }
    }
    std::lock_guard lock(mutex_);
    ++writes_;
    answer_through(last, written);
    // Anything still waiting came after this write took its text: the next write holds it.
    bool more = false;
    for (const auto& [change, waiter] : waiters_) {
      if (!waiter.answer) {
        more = true;
        break;
      }
    }
    if (!more) {
      writing_ = false;
      answered_.notify_all();
      return;
    }
  }
}

qv::platform::Awaitable<Result<void>> StoreCommits::committed(std::uint64_t change) {
  auto initiate = [this, change](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    // Resumes the waiting task on its own executor, never on the writing thread.
    auto resume = [shared](Result<void> answer) {
      auto ex = asio::get_associated_executor(*shared);
      asio::post(ex, [shared, answer = std::move(answer)]() mutable {
        std::move(*shared)(std::optional<Result<void>>(std::move(answer)));
      });
    };
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(change);
    if (it == waiters_.end()) {
      resume(make_error("store change " + std::to_string(change) + " is not waited for"));
      return;
    }
    if (it->second.answer) {
      resume(*it->second.answer);
      collected(it, 1);
      return;
    }
    it->second.resumes.push_back(std::move(resume));
  };
  std::optional<Result<void>> answer =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Result<void>>)>(
          initiate, asio::use_awaitable);
  co_return std::move(*answer);
}

Result<void> StoreCommits::wait_committed(std::uint64_t change) {
  std::unique_lock lock(mutex_);
  auto it = waiters_.find(change);
  if (it == waiters_.end()) return make_error("store change " + std::to_string(change) + " is not waited for");
  answered_.wait(lock, [&] { return it->second.answer.has_value(); });
  Result<void> answer = *it->second.answer;
  collected(it, 1);
  return answer;
}

std::uint64_t StoreCommits::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

void StoreCommits::wait_idle() {
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return !writing_; });
}

StoreCommits& store_commits() {
  // Like FOLDER_WATCH, never destroyed: a write may still run when the process ends.
  static StoreCommits& commits = *new StoreCommits(FOLDER_WATCH);
  return commits;
}

}  // namespace qv::folder_watch
