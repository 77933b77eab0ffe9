// The main window's events (close hides, the title-bar offset follows full screen) and deep
// links.
#include "config/settings.h"
#include "desktop/pages.h"
#include "desktop/window_events.h"
#include "fixture.h"

namespace qv::desktop::test {
namespace {

using platform::WindowEventInfo;
using platform::WindowEventKind;

// Only the kind is set; every other field keeps its default, which is all the handler reads in
// these tests.
WindowEventInfo event_of(WindowEventKind kind) {
  WindowEventInfo info;
  info.kind = kind;
  return info;
}

// The exact script the handler is expected to run for a title-bar offset; the comparisons below
// are whole-string, so any change to the handler's script text shows up here.
std::string titlebar(const std::string& value) {
  return "document.documentElement.style.setProperty('--titlebar','" + value + "')";
}

// The handler is registered through main_window_event_entry, as in the shell. request_close
// returning false while the window still exists shows the close was vetoed, and the window ends up
// hidden with no script run.
TEST(WindowEvents, CloseHidesTheWindowAndTheApplicationRunsOn) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    ShellWindow w = make_main_window(ctx);
    platform::show_window(w);
    platform::add_window_event_handler(w, main_window_event_entry(std::make_shared<MainWindowEventState>(w)));
    EXPECT_FALSE(h.backend->request_close(MAIN_WINDOW_LABEL));
    ASSERT_TRUE(h.backend->has_window(MAIN_WINDOW_LABEL));
    EXPECT_FALSE(h.backend->window(MAIN_WINDOW_LABEL).info.visible);
    EXPECT_TRUE(h.backend->window(MAIN_WINDOW_LABEL).scripts.empty());
  });
}

// The event is built by hand, so no close request is waiting for its veto; giving one anyway must
// end the process with a message containing "no longer waiting".
TEST(WindowEvents, VetoThatCannotBeGivenIsFatal) {
  EXPECT_DEATH(
      {
        Harness h;
        h.run([&](const AppContext& ctx) {
          // The state is made directly and never registered with the backend.
          MainWindowEventState state(make_main_window(ctx));
          platform::WindowEvent late;  // a close request nobody waits for any more
          late.info = event_of(WindowEventKind::CloseRequested);
          handle_main_window_event(state, late);
        });
      },
      "no longer waiting");
}

TEST(WindowEvents, TitleBarOffsetFollowsFullScreenChangesOnly) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    ShellWindow w = make_main_window(ctx);
    auto state = std::make_shared<MainWindowEventState>(w);
    platform::add_window_event_handler(w, main_window_event_entry(state));
    auto& b = *h.backend;
    auto& win = b.window(MAIN_WINDOW_LABEL);
    // run_pending lets the work the handler queued run before the checks look at the scripts.
    auto resize = [&] {
      b.fire_window_event(MAIN_WINDOW_LABEL, event_of(WindowEventKind::Resized));
      b.run_pending();
    };
    resize();  // windowed, as before: nothing
    EXPECT_TRUE(win.scripts.empty());
    (void)b.set_fullscreen(MAIN_WINDOW_LABEL, true);
    // Two resizes in full screen give one script: the handler writes only when the state differs
    // from was_fullscreen.
    resize();
    resize();
    EXPECT_EQ(win.scripts, std::vector<std::string>{titlebar("0px")});
    EXPECT_TRUE(state->was_fullscreen.load());
    (void)b.set_fullscreen(MAIN_WINDOW_LABEL, false);
    resize();
    // Windowed again: the value every page loads with here ("0px"; "38px" only on macOS).
    const std::string windowed = titlebar(std::string(WINDOWED_TITLE_BAR));
    EXPECT_EQ(win.scripts.back(), windowed);
    // A failed query counts as windowed: from full screen it runs the windowed value once, then
    // nothing.
    (void)b.set_fullscreen(MAIN_WINDOW_LABEL, true);
    resize();
    // From here the window-info query fails. The first resize goes from full screen to "windowed"
    // and writes the windowed value; the second finds no change, giving four scripts in all.
    b.fail_window_info(MAIN_WINDOW_LABEL, true);
    resize();
    resize();
    EXPECT_EQ(win.scripts, (std::vector<std::string>{titlebar("0px"), windowed, titlebar("0px"), windowed}));
    EXPECT_FALSE(state->was_fullscreen.load());
    // Other events do nothing.
    for (auto kind : {WindowEventKind::Moved, WindowEventKind::Focused, WindowEventKind::ScaleFactorChanged,
                      WindowEventKind::ThemeChanged}) {
      b.fire_window_event(MAIN_WINDOW_LABEL, event_of(kind));
    }
    b.run_pending();
    // Still the four scripts from above: only Resized is acted on.
    EXPECT_EQ(win.scripts.size(), 4u);
    EXPECT_TRUE(b.has_window(MAIN_WINDOW_LABEL));
  });
}

// The navigation script expected for a deep link: the target is appended to APP_URL.
std::string go(const std::string& target) { return "location.href='" + std::string(config::APP_URL) + target + "'"; }

// A nullopt target means the window is still shown and focused but no navigation runs. As the
// cases show, the link's host becomes the first path segment, the port, user info and fragment are
// dropped, the query is kept, and spaces, quotes and non-ASCII bytes are percent-encoded. An
// apostrophe, an IPv6 host, an empty host or an opaque path skips the link. The scheme is not
// checked, as the https case shows.
TEST(DeepLinks, EachLinkSendsThePageToItsTarget) {
  struct Case {
    std::string url;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"quorvane://workspace/abc?tab=files#x", "/workspace/abc?tab=files"},
      {"quorvane://workspace", "/workspace"},
      {"quorvane://invite:8080/a", "/invite/a"},
      {"quorvane:///settings", "/settings"},
      {"quorvane://x/it's", std::nullopt},
      {"quorvane://[::1]/a", std::nullopt},
      {"quorvane://", std::nullopt},
      {"quorvane://u:p@host/a", "/host/a"},
      {"quorvane://Open/My%20File", "/Open/My%20File"},
      {"quorvane://w/a b", "/w/a%20b"},
      {"quorvane://w/search?", "/w/search?"},
      {"quorvane://w/p?q=a+b&r=~1", "/w/p?q=a+b&r=~1"},
      {"quorvane://w/\xc3\xa9", "/w/%C3%A9"},
      {"quorvane://w/a\"b", "/w/a%22b"},
      // An opaque path would be appended to the origin's host: skipped.
      {"quorvane:.example.net/x", std::nullopt},
      {"quorvane:invite", std::nullopt},
      {"quorvane:/x", "/x"},
      {"https://example.com/a", "/example.com/a"},
  };
  Harness h;
  h.run([&](const AppContext& ctx) {
    make_main_window(ctx);
    auto& win = h.backend->window(MAIN_WINDOW_LABEL);
    for (const auto& c : cases) {
      // Both are reset so that each case's visibility check shows that this link itself brought
      // the window up.
      win.scripts.clear();
      win.info.visible = false;
      open_deep_links(ctx, nlohmann::json::array({c.url}).dump());
      h.backend->run_pending();
      // Every case, skipped or not, shows and focuses the window.
      EXPECT_TRUE(win.info.visible && win.info.focused) << c.url;
      std::vector<std::string> expected;
      if (c.target) expected.push_back(go(*c.target));
      EXPECT_EQ(win.scripts, expected) << c.url;
    }
  });
}

TEST(DeepLinks, PayloadIsReadWholeAndItsLinksInOrder) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    // No main window: nothing at all.
    open_deep_links(ctx, R"(["quorvane://a/x"])");
    make_main_window(ctx);
    auto& win = h.backend->window(MAIN_WINDOW_LABEL);
    // The payload is accepted only as one JSON array whose elements are all strings that parse as
    // URLs. Trailing data, a non-string element, an unparsable URL, an object, null or a leading
    // byte-order mark each reject the whole payload, so the window is neither shown nor navigated.
    for (const std::string bad : {"", "[", "\"quorvane://a/x\"", R"(["quorvane://a/x"] [])", R"(["quorvane://a/x", 5])",
                                  R"(["quorvane://a/x", "not a url"])", R"({"url": "quorvane://a/x"})", "null",
                                  "\xef\xbb\xbf[]"}) {
      open_deep_links(ctx, bad);
      h.backend->run_pending();
      EXPECT_FALSE(win.info.visible) << bad;
      EXPECT_TRUE(win.scripts.empty()) << bad;
    }
    // Whitespace around an empty array is accepted: the window is shown, and nothing is navigated.
    open_deep_links(ctx, " \t\r\n[]\n");
    h.backend->run_pending();
    EXPECT_TRUE(win.info.visible && win.info.focused);
    EXPECT_TRUE(win.scripts.empty());

    // Unlike "not a url" above, a link that parses but is skipped drops only itself; the other
    // links still run in their order.
    deep_link_entry(ctx)(R"(["quorvane://a/x", "quorvane://bad/'", "quorvane://b/y"])");
    h.backend->run_pending();
    EXPECT_EQ(win.scripts, (std::vector<std::string>{go("/a/x"), go("/b/y")}));
  });
}

}  // namespace
}  // namespace qv::desktop::test
