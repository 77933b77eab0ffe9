// The navigation filter, the page-load flag and the offline watchdog's check.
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

// The hook that the window shell asks: frames too, and a target that does not parse is let
// through without a question.
TEST(Navigation, HookAsksForEveryNavigationOfThePage) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    auto opener = record_opener(ctx);
    make_main_window(ctx);
    auto& b = *h.backend;
    EXPECT_FALSE(b.navigate(MAIN_WINDOW_LABEL, "https://example.com/frame", false));
    EXPECT_TRUE(b.navigate(MAIN_WINDOW_LABEL, "not a url", false));
    // (Frames only: a finished remote page would set the process-wide PAGE_LOADED.)
    EXPECT_TRUE(b.navigate(MAIN_WINDOW_LABEL, "https://" + std::string(config::APP_HOST) + "/login", false));
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.com/frame"});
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

}  // namespace
}  // namespace qv::desktop::test
