// The background update task on an injected clock: the start-up pass that installs at once,
// the checks every 21,600 s counted from the end of the previous one, and a task that ends
// when its updater cannot be opened.
#include <gtest/gtest.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include <mutex>

#include "update_harness.h"

namespace {

using namespace uptest;
using namespace std::chrono;

// A monotonic clock that moves only when the test says so.
class FakeClock {
 public:
  au::PauseFn pause() {
    return [this](steady_clock::duration d) { return wait(d); };
  }
  // Moves the clock to t and wakes every pause whose end has come.
  void advance_to(seconds t) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(m_);
      now_ = t;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->first <= now_) {
          due.push_back(std::move(it->second));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& wake : due) wake();
  }
  // The ends of the pauses now waiting.
  std::vector<steady_clock::duration> deadlines() const {
    std::lock_guard l(m_);
    std::vector<steady_clock::duration> out;
    for (const auto& w : waiting_) out.push_back(w.first);
    return out;
  }
  seconds now() const {
    std::lock_guard l(m_);
    return now_;
  }

 private:
  pf::Awaitable<void> wait(steady_clock::duration d) {
    auto initiate = [this, d](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::lock_guard l(m_);
      waiting_.emplace_back(now_ + d, [h] {
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, std::move(*h));
      });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  }

  mutable std::mutex m_;
  seconds now_{0};
  std::vector<std::pair<steady_clock::duration, std::function<void()>>> waiting_;
};

constexpr seconds INTERVAL{21600};

class UpdateTask : public ::testing::Test {
 protected:
  // Starts the task and waits until it pauses after its start-up pass.
  void start(UpdateHarness& h) {
    au::spawn_update_task_with_pause(h.app, clock.pause());
    paused_until(h, clock.now() + INTERVAL);
  }
  void paused_until(UpdateHarness& h, seconds end) {
    ASSERT_TRUE(h.backend->run_until([&] { return clock.deadlines().size() == 1; }, WAIT))
        << "the task did not pause";
    EXPECT_EQ(clock.deadlines(), std::vector<steady_clock::duration>{end});
  }
  FakeClock clock;
};

TEST_F(UpdateTask, NewerReleaseAtStartUpIsInstalledAtOnce) {
  UpdateHarness h;
  const std::string package = h.publish({});
  start(h);
  EXPECT_EQ(h.marker(), "new");
  EXPECT_EQ(h.events(), 1);
  auto ready = [&] { return json_text(h.call("main", "app_update_ready")); };
  EXPECT_EQ(ready(), "true");
  EXPECT_EQ(json_text(h.call("main", "app_version")), "\"0.1.2\"");
  // Every periodic check finds the slot filled: the event again, no request.
  for (int i = 1; i <= 2; ++i) {
    clock.advance_to(INTERVAL * i);
    paused_until(h, INTERVAL * (i + 1));
    EXPECT_EQ(h.events(), 1 + i);
  }
  EXPECT_EQ(origin().requests(MANIFEST_PATH), 1);
  EXPECT_EQ(origin().requests(package), 1);
  auto slot = au::READY_UPDATE.take();
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(std::holds_alternative<au::Installed>(*slot));
}

TEST_F(UpdateTask, NothingNewerWaitsTheIntervalForTheNextRequest) {
  UpdateHarness h;
  h.publish({.version = "0.1.2"});
  start(h);
  EXPECT_EQ(h.events(), 0);
  EXPECT_FALSE(au::READY_UPDATE.holds_value());
  clock.advance_to(INTERVAL - seconds(1));
  EXPECT_EQ(clock.deadlines().size(), 1u);
  EXPECT_EQ(origin().requests(MANIFEST_PATH), 1);
  clock.advance_to(INTERVAL);
  paused_until(h, 2 * INTERVAL);
  EXPECT_EQ(origin().requests(MANIFEST_PATH), 2);
  EXPECT_EQ(h.marker(), "old");
}

// A slow check moves the next one back: the pause counts from the check's end.
TEST_F(UpdateTask, IntervalCountsFromTheEndOfTheCheck) {
  UpdateHarness h;
  h.publish({.version = "0.1.2"});
  const std::string gate = std::string(MANIFEST_PATH).substr(1) + ".gate";
  origin().put(gate, "");
  au::spawn_update_task_with_pause(h.app, clock.pause());
  ASSERT_TRUE(h.backend->run_until([&] { return origin().requests(MANIFEST_PATH) == 1; }, WAIT));
  clock.advance_to(seconds(5000));  // the start-up check takes 5,000 s
  origin().remove(gate);
  paused_until(h, seconds(5000) + INTERVAL);
  clock.advance_to(seconds(5000) + INTERVAL);  // this check takes 1,000 s more
  origin().put(gate, "");
  ASSERT_TRUE(h.backend->run_until([&] { return origin().requests(MANIFEST_PATH) == 2; }, WAIT));
  clock.advance_to(seconds(6000) + INTERVAL);
  origin().remove(gate);
  paused_until(h, seconds(6000) + 2 * INTERVAL);
}

// The download fails at start-up: nothing is stored or sent; the periodic check downloads the
// release and announces it, without installing.
TEST_F(UpdateTask, FailedStartUpDownloadIsFetchedByTheNextCheck) {
  UpdateHarness h;
  const std::string package = h.publish({});
  origin().put(package.substr(1) + ".status", "404");
  start(h);
  EXPECT_EQ(h.events(), 0);
  EXPECT_FALSE(au::READY_UPDATE.holds_value());
  origin().remove(package.substr(1) + ".status");
  clock.advance_to(INTERVAL);
  paused_until(h, 2 * INTERVAL);
  EXPECT_EQ(h.events(), 1);
  EXPECT_EQ(h.marker(), "old");
  auto slot = au::READY_UPDATE.take();
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(std::holds_alternative<au::Downloaded>(*slot));
}

TEST_F(UpdateTask, FailedStartUpInstallIsFetchedByTheNextCheck) {
  UpdateHarness h;
  h.publish({});
  // The bundle's folder is replaced by a file: the install cannot make its folders there.
  const fs::path apps = h.bundle.parent_path();
  fs::rename(apps, h.tmp / "moved");
  write_file(apps, "not a folder");
  start(h);
  EXPECT_EQ(h.events(), 0);
  EXPECT_FALSE(au::READY_UPDATE.holds_value());
  clock.advance_to(INTERVAL);
  paused_until(h, 2 * INTERVAL);
  EXPECT_EQ(h.events(), 1);
  EXPECT_TRUE(au::READY_UPDATE.holds_value());
}

TEST_F(UpdateTask, TaskEndsWhenTheUpdaterCannotBeOpened) {
  UpdateHarness h(HarnessOptions{.in_bundle = false});
  h.publish({});
  au::spawn_update_task_with_pause(h.app, clock.pause());
  // The page's check still tries, and meets the same error; by then the task has ended.
  EXPECT_EQ(error_text(h.call("main", "app_update_check")), "Failed to determine updater package extract path.");
  h.backend->run_until([] { return false; }, milliseconds(200));
  EXPECT_TRUE(clock.deadlines().empty());
  clock.advance_to(10 * INTERVAL);
  EXPECT_EQ(origin().request_log().size(), 0u);
}

}  // namespace
