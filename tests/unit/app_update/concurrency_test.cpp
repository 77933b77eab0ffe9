// The update slot, the check lock and the install lock under concurrent use: checks and
// restarts sent together, the slot used from many threads, a restart's install while the
// start-up install runs. Meant for the thread-sanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "update_harness.h"

namespace {

using namespace uptest;
using namespace std::chrono;

TEST(UpdateConcurrency, SlotUsedFromManyThreads) {
  (void)au::READY_UPDATE.take();
  std::atomic<int> taken{0}, stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          au::Downloaded d;
          d.bytes.assign(64, static_cast<std::uint8_t>(i));
          au::READY_UPDATE.store(std::move(d));
          ++stored;
        } else if ((i + t) % 3 == 1) {
          if (au::READY_UPDATE.take()) ++taken;
        } else {
          (void)au::READY_UPDATE.holds_value();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const int left = au::READY_UPDATE.take() ? 1 : 0;
  EXPECT_LE(taken + left, stored.load());
  EXPECT_GT(taken.load(), 0);
}

TEST(UpdateConcurrency, ChecksSentTogetherDownloadOnce) {
  UpdateHarness h;
  const std::string package = h.publish({});
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(h.send("main", "app_update_check"));
  for (auto id : ids) EXPECT_EQ(json_text(h.wait(id)), "true");
  EXPECT_EQ(origin().requests(MANIFEST_PATH), 1);
  EXPECT_EQ(origin().requests(package), 1);
  EXPECT_EQ(h.events(), 4);
}

TEST(UpdateConcurrency, RestartsSentTogetherTakeTheUpdateOnce) {
  UpdateHarness h;
  au::Downloaded d;
  d.bytes.assign(16, 0);
  d.update.bundle_path = h.bundle;
  au::READY_UPDATE.store(std::move(d));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(h.send("main", "app_update_restart"));
  int errors = 0;
  for (auto id : ids) errors += h.wait(id).kind == pf::PageReply::Kind::Error ? 1 : 0;
  EXPECT_EQ(errors, 1);  // the one that took it tried to install; the others answered null
}

// The start-up install holds the bundle; a restart that installs meanwhile waits for it.
TEST(UpdateConcurrency, RestartInstallWaitsForTheStartUpInstall) {
  std::atomic<bool> inside{false};
  std::atomic<steady_clock::rep> left_at{0};
  HarnessOptions o;
  o.before_move_in = [&] {
    inside = true;
    std::this_thread::sleep_for(milliseconds(500));
    left_at = steady_clock::now().time_since_epoch().count();
  };
  UpdateHarness h(o);
  h.publish({});
  au::spawn_update_task_with_pause(h.app, [](steady_clock::duration) -> pf::Awaitable<void> {
    // The start-up pass is all this test needs: the task then waits for ever.
    co_await pf::pause_task(hours(1000));
  });
  ASSERT_TRUE(h.backend->run_until([&] { return inside.load(); }, WAIT));
  au::Downloaded broken;
  broken.bytes.assign(16, 0);
  broken.update.bundle_path = h.bundle;
  au::READY_UPDATE.store(std::move(broken));
  const auto reply = h.call("main", "app_update_restart");
  const auto answered_at = steady_clock::now().time_since_epoch().count();
  EXPECT_EQ(reply.kind, pf::PageReply::Kind::Error);
  ASSERT_NE(left_at.load(), 0) << "the restart's install ran while the start-up install held the bundle";
  EXPECT_GE(answered_at, left_at.load());
  EXPECT_TRUE(h.backend->run_until([&] { return h.events() == 1; }, WAIT));
  EXPECT_EQ(h.marker(), "new");
}

}  // namespace
