// The offline watchdog with its time stood in for, in a process of its own (PAGE_LOADED and the
// mark of the first remote page asked for are process-wide and never cleared): a window whose
// page never asks for a remote page still gets the offline page once the wait's bound has
// passed; and the mark's own bounded wait.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "desktop/navigation.h"
#include "fixture.h"

namespace qv::desktop::test {
namespace {

using std::chrono::nanoseconds;

TEST(OfflineWatchdog, APageThatNeverAsksForARemotePageStillEndsOnTheOfflinePage) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    record_opener(ctx);
    make_main_window(ctx);
    auto& win = h.backend->window(MAIN_WINDOW_LABEL);
    std::vector<std::string> waited;
    WatchdogWaits waits;
    // The clock: the mark never comes, and each wait's full time passes at once.
    waits.remote_page_asked_within = [&](nanoseconds bound) {
      waited.push_back("asked within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
      return false;
    };
    waits.pause = [&](nanoseconds d) {
      EXPECT_TRUE(win.scripts.empty()) << "checked before its pause";
      waited.push_back("pause " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    };
    offline_watchdog(ctx, waits);
    h.backend->run_pending();
    EXPECT_EQ(waited, (std::vector<std::string>{"asked within " + std::to_string(REMOTE_PAGE_ASK_BOUND.count()),
                                                "pause " + std::to_string(OFFLINE_WAIT_SECS)}));
    ASSERT_EQ(win.scripts.size(), 1u);
    EXPECT_EQ(win.scripts[0], "location.replace('" + local_page_url(OFFLINE_PAGE_HTML) + "')");
    EXPECT_FALSE(remote_page_asked());
  });
}

TEST(OfflineWatchdog, TheMarksWaitEndsWithTheMarkOrItsBound) {
  RemotePageMark mark;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(mark.wait(std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
  auto waiting = std::async(std::launch::async, [&] { return mark.wait(std::chrono::hours(1)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  mark.note();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(mark.wait(nanoseconds(0)));
  EXPECT_TRUE(mark.noted());
}

}  // namespace
}  // namespace qv::desktop::test
