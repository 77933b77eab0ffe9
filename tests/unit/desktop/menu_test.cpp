// The application menu: its layout on the headless backend, the page items and the zoom.
// ZOOM_PERCENT is process-wide: only one test here chooses zoom items.
#include <atomic>
#include <thread>

#include "desktop/menu.h"
#include "fixture.h"
#include "platform/menu.h"

namespace qv::desktop::test {
namespace {

using platform::MenuAccelerator;
using platform::MenuEntry;

// One line per entry: "-" for a separator, else "<id> <label> [<accelerator>]".
std::vector<std::string> lines_of(const platform::Submenu& sub) {
  // Modifiers are always written in the fixed order Cmd, Ctrl, Shift, Alt before the key, and
  // "(disabled)" comes last. For example: "standard:hide-others Hide Others [Cmd+Alt+h]
  // (disabled)".
  std::vector<std::string> out;
  for (const MenuEntry& e : sub.entries) {
    if (e.kind == MenuEntry::Kind::Separator) {
      out.push_back("-");
      continue;
    }
    std::string line = e.id + " " + e.label;
    if (e.accelerator) {
      const MenuAccelerator& a = *e.accelerator;
      line += std::string(" [") + (a.primary ? "Cmd+" : "") + (a.control ? "Ctrl+" : "") +
              (a.shift ? "Shift+" : "") + (a.alt ? "Alt+" : "") + a.key + "]";
    }
    if (!e.enabled) line += " (disabled)";
    out.push_back(line);
  }
  return out;
}

TEST(Menu, FourSubmenusWithTheirItemsInOrder) {
  Harness h;  // its product name is "Shell Test"
  h.run([&](const AppContext& ctx) {
    // Only the first submenu is built from the product name, so its labels carry "Shell Test". The
    // "&" in Edit and Window labels is kept verbatim.
    ASSERT_TRUE(build_app_menu(ctx).ok());
    const auto& menu = h.backend->app_menu();
    ASSERT_TRUE(menu.has_value());
    ASSERT_EQ(menu->submenus.size(), 4u);
    std::vector<std::string> titles;
    for (const auto& s : menu->submenus) {
      titles.push_back(s.title);
      EXPECT_TRUE(s.enabled);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Quorvane", "Edit", "View", "Window"}));
    EXPECT_EQ(lines_of(menu->submenus[0]),
              (std::vector<std::string>{"standard:about About Shell Test", "-",
                                        "standard:services Services (disabled)", "-",
                                        "standard:hide Hide Shell Test [Cmd+h]",
                                        "standard:hide-others Hide Others [Cmd+Alt+h] (disabled)",
                                        "standard:show-all Show All (disabled)", "-",
                                        "standard:quit Quit Shell Test [Cmd+q]"}));
    EXPECT_EQ(lines_of(menu->submenus[1]),
              (std::vector<std::string>{"standard:undo Undo [Cmd+z]", "standard:redo Redo [Cmd+Shift+z]", "-",
                                        "standard:cut Cu&t [Cmd+x]", "standard:copy &Copy [Cmd+c]",
                                        "standard:paste &Paste [Cmd+v]", "standard:select-all Select &All [Cmd+a]"}));
    EXPECT_EQ(lines_of(menu->submenus[2]),
              (std::vector<std::string>{"reload Reload Page [Cmd+r]", "back Back [Cmd+[]", "forward Forward [Cmd+]]",
                                        "-", "zoom-reset Actual Size [Cmd+0]", "zoom-in Zoom In [Cmd+=]",
                                        "zoom-out Zoom Out [Cmd+-]", "-",
                                        "standard:toggle-full-screen Toggle Full Screen [F11]"}));
    EXPECT_EQ(lines_of(menu->submenus[3]),
              (std::vector<std::string>{"standard:minimize &Minimize [Cmd+m]", "-",
                                        "standard:close-window C&lose Window [Cmd+w]"}));
    // The About item carries an empty description: the dialog shows the application's own.
    const MenuEntry& about = menu->submenus[0].entries[0];
    EXPECT_TRUE(about.about.name.empty() && about.about.version.empty() && about.about.copyright.empty() &&
                about.about.credits.empty());
    EXPECT_EQ(menu->app_name, "Shell Test");
    EXPECT_EQ(menu->app_version, "1.2.3");
    // The items without a counterpart here cannot be chosen.
    h.backend->create_test_window("main", "https://example.com/");
    // Disabled items report false when chosen.
    for (const char* id : {"standard:services", "standard:hide-others", "standard:show-all"})
      EXPECT_FALSE(h.backend->choose_menu_item("main", id)) << id;
  });
}

TEST(Menu, PageItemsRunTheirScriptsInTheMainWindow) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    ASSERT_TRUE(build_app_menu(ctx).ok());
    // Before the main window exists the items do nothing.
    handle_menu_command(ctx, "reload");
    make_main_window(ctx);
    h.backend->create_test_window("other", "https://example.com/");
    auto& b = *h.backend;
    // Choosing through the menu reaches handle_menu_command for these ids and reports true.
    for (const char* id : {"back", "reload", "forward"}) EXPECT_TRUE(b.choose_menu_item(MAIN_WINDOW_LABEL, id));
    // Near misses and standard items reach no page.
    for (const char* id : {"Back", "back ", "reloa", "standard:undo", ""}) handle_menu_command(ctx, id);
    // A standard item is accepted by the menu but adds no page script.
    EXPECT_TRUE(b.choose_menu_item(MAIN_WINDOW_LABEL, "standard:undo"));
    b.run_pending();
    // The scripts run in the order chosen, and only in the main window.
    EXPECT_EQ(b.window(MAIN_WINDOW_LABEL).scripts,
              (std::vector<std::string>{"history.back()", "location.reload()", "history.forward()"}));
    EXPECT_TRUE(b.window("other").scripts.empty());
  });
}

TEST(Menu, ZoomStepsBetweenFiftyAndTwoHundredAndSetsTheFactorEachTime) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    ASSERT_TRUE(build_app_menu(ctx).ok());
    // Because only this test chooses zoom items, the process-wide percent is still at its start
    // here.
    EXPECT_EQ(ZOOM_PERCENT, 100u);
    // No main window: the percent moves, nothing is applied.
    handle_menu_command(ctx, "zoom-in");
    EXPECT_EQ(ZOOM_PERCENT, 110u);
    make_main_window(ctx);
    auto& b = *h.backend;
    auto& win = b.window(MAIN_WINDOW_LABEL);
    EXPECT_EQ(win.zoom, 1.0);  // a new window is at 100 %; nothing was set at creation
    std::vector<std::uint32_t> seen;
    auto choose = [&](const char* id, int times) {
      for (int i = 0; i < times; ++i) {
        // A sentinel no real step gives, so a command that skipped setting the factor would fail
        // the check below.
        win.zoom = -1;  // so that every command is seen to set the factor
        EXPECT_TRUE(b.choose_menu_item(MAIN_WINDOW_LABEL, id));
        b.run_pending();
        seen.push_back(ZOOM_PERCENT);
        EXPECT_DOUBLE_EQ(win.zoom, ZOOM_PERCENT / 100.0);
      }
    };
    choose("zoom-in", 11);
    // From 110, nine steps reach 200, and the last two stay clamped at 200.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{120, 130, 140, 150, 160, 170, 180, 190, 200, 200, 200}));
    seen.clear();
    choose("zoom-out", 1);
    choose("zoom-reset", 1);
    choose("zoom-out", 7);
    // Out gives 190, reset gives 100, and seven outs go 90 down to 50, then stay at 50 twice.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{190, 100, 90, 80, 70, 60, 50, 50, 50}));
    seen.clear();
    choose("zoom-in", 1);
    choose("zoom-in", 15);
    choose("zoom-out", 1);
    choose("zoom-reset", 2);
    // From 50, fifteen steps reach 200 and the sixteenth stays there. Then out gives 190, and
    // reset gives 100 both times.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190,
                                                200, 200, 190, 100, 100}));
    // Reloads and navigations leave the zoom as it is.
    b.navigate(MAIN_WINDOW_LABEL, "data:,next");
    EXPECT_EQ(ZOOM_PERCENT, 100u);
    // The trailing space makes this no zoom command.
    handle_menu_command(ctx, "zoom-in ");
    EXPECT_EQ(ZOOM_PERCENT, 100u);
  });
}

TEST(Menu, StandardItemsActOnTheWindowAndQuitEndsTheApplication) {
  Harness h;
  auto& b = *h.backend;
  // No driver: the loop runs until something ends it.
  h.builder.set_setup_hook([&](AppContext ctx) -> Result<void> {
    auto built = build_app_menu(ctx);
    // A failed menu build fails the whole set-up with its error.
    if (!built) return built;
    ShellWindow w = make_main_window(ctx);
    platform::show_window(w);
    b.post_to_ui([&] {
      EXPECT_TRUE(b.choose_menu_item(MAIN_WINDOW_LABEL, "standard:toggle-full-screen"));
      EXPECT_TRUE(b.window(MAIN_WINDOW_LABEL).info.fullscreen);
      EXPECT_TRUE(b.choose_menu_item(MAIN_WINDOW_LABEL, "standard:minimize"));
      EXPECT_TRUE(b.window(MAIN_WINDOW_LABEL).info.minimized);
      // Quit must end the loop with code 0 and an Exit event.
      EXPECT_TRUE(b.choose_menu_item(MAIN_WINDOW_LABEL, "standard:quit"));
    });
    return {};
  });
  auto app = platform::build_app(h.backend, std::move(h.builder), h.settings);
  ASSERT_TRUE(app.ok());
  std::atomic<bool> ended{false};
  // Polls for up to 1000 x 10 ms = 10 s. If the loop is still running then, it forces it to end
  // with code 7, so a Quit that does nothing fails the code check instead of hanging the test.
  std::thread guard([&] {
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) b.quit_loop(7);  // Quit did not end the loop
  });
  bool exit_seen = false;
  int code = platform::run_event_loop(std::move(*app), [&](const AppContext&, const platform::RunEvent& ev) {
    if (ev.kind == platform::RunEvent::Kind::Exit) exit_seen = true;
  });
  // Set only after the loop has returned, so the guard stops polling and can be joined.
  ended = true;
  guard.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_seen);
}

}  // namespace
}  // namespace qv::desktop::test
