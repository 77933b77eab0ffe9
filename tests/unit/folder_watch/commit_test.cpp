// The group commit of the store driven directly: its writer is held at each write until the
// test gives that write's answer, so that changes can be submitted while a write runs and
// answers collected after later writes have ended. A write that is let through writes the
// real store file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fixture.h"
#include "folder_watch/commands.h"
#include "folder_watch/commit.h"
#include "folder_watch/store.h"
#include "platform/runtime.h"

namespace {

using namespace fwtest;
using qv::Result;

class GatedWrite {
 public:
  fw::StoreCommits::Write writer() {
    return [this](const fs::path& path, std::string_view text) { return write(path, text); };
  }
  // Waits until n writes have started in all.
  void wait_started(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(m_);
    return started_;
  }
  // The answer of the next write that waits: through (nothing) or that error.
  void let(std::optional<std::string> error = std::nullopt) {
    std::lock_guard lock(m_);
    answers_.push_back(std::move(error));
    cv_.notify_all();
  }

 private:
  Result<void> write(const fs::path& path, std::string_view text) {
    std::optional<std::string> error;
    {
      std::unique_lock lock(m_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !answers_.empty(); });
      error = std::move(answers_.front());
      answers_.pop_front();
    }
    if (error) return qv::make_error(*error);
    return fw::write_store_text(path, text);
  }
  std::mutex m_;
  std::condition_variable cv_;
  int started_ = 0;
  std::deque<std::optional<std::string>> answers_;
};

// Collects a change's answer as a command's task does: committed(), on the runtime.
Result<void> collect_as_task(fw::StoreCommits& commits, std::uint64_t change) {
  std::promise<Result<void>> promise;
  auto answer = promise.get_future();
  qv::platform::start_task([&commits, change, &promise]() -> qv::platform::Awaitable<void> {
    auto committing = commits.committed(change);
    Result<void> r = co_await std::move(committing);
    promise.set_value(std::move(r));
  });
  return answer.get();
}

std::string answer_text(const Result<void>& r) { return r.ok() ? "saved" : r.error(); }

class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    store = fresh_folder("data") / "folder-uploads.json";
    auto state = cell.lock();
    for (std::uint64_t id = 1; id <= 3; ++id) {
      fw::PendingUpload upload;
      upload.id = id;
      upload.watchId = "w1";
      upload.orgId = "org";
      upload.path = "/cam/IMG_" + std::to_string(id) + ".jpg";
      upload.fingerprint = upload.path + "|" + std::to_string(id) + "|1717243200000";
      state->pending.emplace(id, upload);
      fingerprints.push_back(upload.fingerprint);
    }
  }
  void TearDown() override {
    // Whatever waits is let through, so that no write is left holding a thread.
    for (int i = 0; i < 8; ++i) gate.let();
    commits.wait_idle();
  }
  std::optional<std::uint64_t> confirm(std::uint64_t id, const std::string& org = "org") {
    auto state = cell.lock();
    return fw::confirm_upload(*state, commits, org, id, real_now_ms(), {});
  }
  std::vector<std::string> done() {
    auto state = cell.lock();
    return {state->done_order.begin(), state->done_order.end()};
  }
  std::vector<std::string> on_disk() {
    auto bytes = qv::read_whole_file(store);
    if (!bytes.ok()) return {"<no store: " + bytes.error() + ">"};
    auto parsed = fw::parse_store(*bytes);
    return parsed ? parsed->done : std::vector<std::string>{"<does not parse>"};
  }
  bool is_pending(std::uint64_t id) { return cell.lock()->pending.contains(id); }

  CellWithClock clocked;
  fw::FolderWatchCell& cell = clocked.cell;
  fs::path store;
  GatedWrite gate;
  fw::StoreCommits commits{cell, [this](const fw::FolderWatchState&) { return std::optional<fs::path>(store); },
                           gate.writer()};
  std::vector<std::string> fingerprints;
};

// Change 2 comes while the write of change 1 runs and fails: it was made on top of change 1,
// and is undone and answered with the same error, never saved by a later write.
TEST_F(Commit, AChangeSubmittedWhileAFailingWriteRunsIsUndoneAndAnsweredWithTheError) {
  const auto first = confirm(1);
  ASSERT_TRUE(first);
  gate.wait_started(1);
  const auto second = confirm(2);
  ASSERT_TRUE(second);
  gate.let("No space left on device (os error 28)");
  // Were change 2 left for the next write, that write would save the state without it.
  gate.let();
  EXPECT_EQ(answer_text(commits.wait_committed(*first)), "No space left on device (os error 28)");
  EXPECT_EQ(answer_text(collect_as_task(commits, *second)), "No space left on device (os error 28)");
  EXPECT_TRUE(is_pending(1));
  EXPECT_TRUE(is_pending(2));
  EXPECT_TRUE(done().empty());
  EXPECT_EQ(gate.started(), 1) << "nothing was left for another write";

  // The next change is saved on its own.
  gate.let();
  const auto third = confirm(3);
  EXPECT_EQ(answer_text(commits.wait_committed(*third)), "saved");
  EXPECT_EQ(done(), std::vector<std::string>{fingerprints[2]});
  EXPECT_EQ(on_disk(), std::vector<std::string>{fingerprints[2]});
  EXPECT_TRUE(cell.lock()->unsaved.empty());
}

// Change 1's write fails; change 2 is saved by the next write before change 1's task collects
// its answer. That answer is still the error: change 1 was undone and is not on disk.
TEST_F(Commit, AnAnswerCollectedOnlyAfterALaterWriteSucceededIsStillTheError) {
  const auto first = confirm(1);
  gate.let("Read-only file system (os error 30)");
  commits.wait_idle();
  const auto second = confirm(2);
  gate.let();
  commits.wait_idle();
  EXPECT_EQ(answer_text(collect_as_task(commits, *first)), "Read-only file system (os error 30)");
  EXPECT_EQ(answer_text(commits.wait_committed(*second)), "saved");
  EXPECT_TRUE(is_pending(1));
  EXPECT_EQ(done(), std::vector<std::string>{fingerprints[1]});
  EXPECT_EQ(on_disk(), std::vector<std::string>{fingerprints[1]});
}

// A second confirmation of an upload whose write runs waits for that write and answers what
// it answers; once the confirmation is on disk, or for an id nobody has, the answer is null.
TEST_F(Commit, ASecondConfirmationWaitsForTheWriteOfTheFirst) {
  struct Case {
    const char* what;
    std::optional<std::string> error;
  };
  const Case cases[] = {{"the write fails", "Input/output error (os error 5)"}, {"the write succeeds", std::nullopt}};
  int writes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto first = confirm(1);
    ASSERT_TRUE(first);
    gate.wait_started(++writes);
    const auto again = confirm(1);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(confirm(1, "org-2")) << "another organisation's confirmation of it";
    gate.let(c.error);
    const std::string expected = c.error ? *c.error : "saved";
    EXPECT_EQ(answer_text(collect_as_task(commits, *again)), expected);
    EXPECT_EQ(answer_text(commits.wait_committed(*first)), expected);
    EXPECT_EQ(is_pending(1), c.error.has_value());
    EXPECT_TRUE(cell.lock()->confirming.empty());
  }
  EXPECT_EQ(on_disk(), std::vector<std::string>{fingerprints[0]});
  EXPECT_FALSE(confirm(1)) << "on disk already";
  EXPECT_FALSE(confirm(99)) << "unknown";
  EXPECT_EQ(gate.started(), writes);
}

// A failed write puts back what the confirmation's trim forgot, in place.
TEST_F(Commit, AFailedWritePutsBackWhatTheTrimForgot) {
  std::deque<std::string> before;
  {
    auto state = cell.lock();
    for (std::size_t i = 0; i < fw::MAX_DONE_ENTRIES + 2; ++i) state->done_order.push_back("old-" + std::to_string(i));
    state->done_set.insert(state->done_order.begin(), state->done_order.end());
    before = state->done_order;
  }
  std::optional<std::uint64_t> change;
  {
    auto state = cell.lock();
    fw::TrimLook look = fw::plan_confirmation_trim(*state, "org", 1);
    change = fw::confirm_upload(*state, commits, "org", 1, real_now_ms(), look);
    EXPECT_EQ(state->done_order.size(), fw::MAX_DONE_ENTRIES);
  }
  gate.let("No space left on device (os error 28)");
  EXPECT_FALSE(commits.wait_committed(*change).ok());
  auto state = cell.lock();
  EXPECT_TRUE(state->done_order == before);
  EXPECT_EQ(state->done_set, std::unordered_set<std::string>(before.begin(), before.end()));
  EXPECT_TRUE(state->pending.contains(1));
}

// A store file that could not be read is never written: every change is answered with the
// fixed text and undone, and the writer is not even called.
TEST_F(Commit, NothingIsWrittenOverAStoreThatCouldNotBeRead) {
  cell.lock()->store_unreadable = "Input/output error (os error 5)";
  const auto change = confirm(1);
  EXPECT_EQ(answer_text(commits.wait_committed(*change)), fw::STORE_UNREADABLE);
  EXPECT_TRUE(is_pending(1));
  EXPECT_TRUE(done().empty());
  EXPECT_EQ(gate.started(), 0);
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(answer_text(fw::save_store(*cell.lock())), fw::STORE_UNREADABLE);
}

}  // namespace
