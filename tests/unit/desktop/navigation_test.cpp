// The navigation filter, the page-load flag, the mark of the first remote page asked for and the
// offline watchdog's check.
#include <chrono>
#include <future>

#include "config/settings.h"
#include "desktop/navigation.h"
#include "fixture.h"

namespace qv::desktop::test {
namespace {

bool allowed(const AppContext& ctx, const std::string& text) {
  auto url = parse_url(text);
  if (!url) ADD_FAILURE() << "does not parse: " << text;
  return url && allow_navigation(ctx, *url);
}

TEST(Navigation, InWindowHostsAreTheAppsTheSixOutsideHostsAndLoopbackOnlyInADevelopmentBuild) {
  const std::string app(config::APP_HOST);
  std::vector<std::string> outside(config::IN_WINDOW_OUTSIDE_HOSTS.begin(), config::IN_WINDOW_OUTSIDE_HOSTS.end());
  std::vector<std::string> release = {app, "www." + app};
  release.insert(release.end(), outside.begin(), outside.end());
  std::vector<std::string> development = {app, "www." + app, "localhost", "127.0.0.1"};
  development.insert(development.end(), outside.begin(), outside.end());
  EXPECT_EQ(in_window_hosts(false), release);
  EXPECT_EQ(in_window_hosts(true), development);
  EXPECT_EQ(IN_WINDOW_HOSTS, config::DEVELOPMENT_ORIGIN ? development : release);
}

TEST(Navigation, FilterKeepsLocalPagesAndListedHostsAndHandsTheRestOn) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    auto opener = record_opener(ctx);
    const std::string app(config::APP_HOST);
    struct Case {
      std::string url;
      bool allow;
      bool handed_on;
    };
    std::vector<Case> cases = {
        {"data:text/html;base64,PHA+", true, false},
        {"data:,anything", true, false},
        {"http://" + app + "/login", true, false},
        {"https://" + app + ":8443/x?y#z", true, false},
        {"ftp://www." + app + "/", true, false},
        {"HTTPS://WWW." + app + "/Path", true, false},
        {"https://user:pw@" + app + "/", true, false},
        {"https://evil." + app + "/", false, true},
        {"https://" + app + ".example.net/", false, true},
        // Loopback pages stay only in a development build; otherwise they are the system
        // browser's, like any other outside page.
        {"http://localhost:5177/", config::DEVELOPMENT_ORIGIN, !config::DEVELOPMENT_ORIGIN},
        {"http://127.0.0.1:9/", config::DEVELOPMENT_ORIGIN, !config::DEVELOPMENT_ORIGIN},
        {"http://0x7f.0.0.1/", config::DEVELOPMENT_ORIGIN, !config::DEVELOPMENT_ORIGIN},
        {"https://[::1]/", false, true},
        {"https://example.com/a?b", false, true},
        {"mailto:someone@example.com", false, true},
        {"tel:+15555550100", false, true},
        {"about:blank", false, false},
        {"quorvane://workspace/abc", false, false},
        {"file:///etc/passwd", false, false},
        {"blob:https://" + app + "/0d6c", false, false},
    };
    for (const auto& host : IN_WINDOW_HOSTS) {
      cases.push_back({"https://" + host + "/", true, false});
      // (A subdomain of the loopback address is no URL at all.)
      if (parse_url("https://sub." + host + "/")) cases.push_back({"https://sub." + host + "/", false, true});
    }
    for (const auto& c : cases) {
      opener->opened.clear();
      EXPECT_EQ(allowed(ctx, c.url), c.allow) << c.url;
      std::vector<std::string> expected;
      if (c.handed_on) expected.push_back(parse_url(c.url)->href());
      EXPECT_EQ(opener->opened, expected) << c.url;
    }
  });
}

// The hook that the window shell asks: a target that does not parse is let through without a
// question; a top-level navigation follows allow_navigation (only its answer when the shell
// asks without acting); a frame keeps what the window keeps and its own empty or inline
// document, and is never handed on.
TEST(Navigation, HookJudgesTopLevelAndFrameNavigations) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    auto opener = record_opener(ctx);
    const std::string app = "https://" + std::string(config::APP_HOST) + "/login";
    auto hook = navigation_filter_entry(ctx);
    struct Case {
      std::string url;
      bool top, top_without_acting, frame;
    };
    const Case cases[] = {
        {"not a url", true, true, true},
        {app, true, true, true},
        {"data:text/html,x", true, true, true},
        {"https://example.com/frame", false, false, false},
        {"mailto:someone@example.com", false, false, false},
        {"about:blank", false, false, true},
        {"about:srcdoc", false, false, true},
        {"about:blank#x", false, false, false},
        {"about:srcdoc?x", false, false, false},
        {"about:version", false, false, false},
        {"blob:" + app.substr(0, app.rfind('/')) + "/0d6c", false, false, false},
    };
    for (const auto& c : cases) {
      opener->opened.clear();
      EXPECT_EQ(hook({c.url, false, true}), c.frame) << c.url;
      EXPECT_EQ(hook({c.url, true, false}), c.top_without_acting) << c.url;
      EXPECT_TRUE(opener->opened.empty()) << c.url;  // neither a frame nor a question acts
      EXPECT_EQ(hook({c.url, true, true}), c.top) << c.url;
    }
    // Only the acting top-level questions handed anything on: the two addresses in scope.
    opener->opened.clear();
    for (const auto& c : cases) (void)hook({c.url, true, true});
    EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://example.com/frame", "mailto:someone@example.com"}));
    // Through the window shell: a frame's refused navigation hands nothing on.
    make_main_window(ctx);
    opener->opened.clear();
    EXPECT_FALSE(h.backend->navigate(MAIN_WINDOW_LABEL, "https://example.com/frame", false));
    EXPECT_TRUE(h.backend->navigate(MAIN_WINDOW_LABEL, "about:srcdoc", false));
    EXPECT_TRUE(opener->opened.empty());
  });
}

// PAGE_LOADED is process-wide and never cleared: the whole story in one test.
TEST(Navigation, OfflinePageReplacesThePageUnlessARemotePageHasLoaded) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    record_opener(ctx);
    // No main window: the check ends without a word.
    check_offline(ctx);
    make_main_window(ctx);
    auto& win = h.backend->window(MAIN_WINDOW_LABEL);
    platform::PageLoadHook hook = page_load_entry();
    hook({platform::PageLoadKind::Finished, "data:text/html;base64,PHA+"});
    hook({platform::PageLoadKind::Started, "https://accounts.signin.example/"});
    hook({platform::PageLoadKind::Finished, "::not a url::"});
    ASSERT_FALSE(PAGE_LOADED.load());

    check_offline(ctx);
    h.backend->run_pending();
    ASSERT_EQ(win.scripts.size(), 1u);
    const std::string offline = local_page_url(OFFLINE_PAGE_HTML);
    EXPECT_EQ(win.scripts[0], "location.replace('" + offline + "')");
    EXPECT_EQ(offline.find('\''), std::string::npos);
    // The offline page's navigation passes the filter.
    EXPECT_TRUE(h.backend->navigate(MAIN_WINDOW_LABEL, offline));
    EXPECT_FALSE(PAGE_LOADED.load());

    // A finished page of any host but a local one counts, an outside one too.
    hook({platform::PageLoadKind::Finished, "https://accounts.signin.example/signin"});
    EXPECT_TRUE(PAGE_LOADED.load());
    check_offline(ctx);
    h.backend->run_pending();
    EXPECT_EQ(win.scripts.size(), 1u);
  });
}

// The mark is process-wide and never cleared: the whole story in one test. The watchdog's wait
// starts only once the window has asked for a page from the network.
TEST(Navigation, WatchdogWaitsForTheFirstRemotePageAskedFor) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    record_opener(ctx);
    ASSERT_FALSE(remote_page_asked());
    auto waiting = std::async(std::launch::async, [] { return wait_for_remote_page_asked(std::chrono::hours(1)); });
    platform::NavigationHook hook = navigation_filter_entry(ctx);
    // Local pages, refused addresses, frames and what does not parse are no request of the
    // web application's.
    (void)hook({"data:text/html;base64,PHA+", true, false});
    (void)hook({"data:,anything", true, true});
    (void)hook({"https://example.com/", true, false});
    (void)hook({"https://example.com/", true, true});
    (void)hook({"https://" + std::string(config::APP_HOST) + "/frame", false, false});
    (void)hook({"::not a url::", true, true});
    EXPECT_FALSE(remote_page_asked());
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The boot page's hand-over: asked as the top level, answered without acting.
    EXPECT_TRUE(hook({"https://" + std::string(config::APP_HOST) + "/login", true, false}));
    EXPECT_TRUE(remote_page_asked());
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(wait_for_remote_page_asked(std::chrono::seconds(0)));  // once marked, it does not wait again
  });
}

}  // namespace
}  // namespace qv::desktop::test
