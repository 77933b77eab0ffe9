// The main window as created, the monitor test and the check of the saved window state.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/navigation.h"
#include "fixture.h"

namespace qv::desktop::test {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;

// Builds a monitor at the given origin and size with the given scale factor, always marked
// primary; a case that needs a secondary monitor clears the flag on the copy it gets.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  Monitor m;
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  m.scale_factor = scale;
  m.primary = true;
  return m;
}

// The bounds are half-open: a point is on a monitor from its left and top edges up to, but not
// including, its right and bottom edges. For the second monitor that means x from -1280 up to 0
// and y from -200 up to 824, so (-1, 823) is on it and (-1, 824) is not. (1920, 0) lies just past
// the first monitor's right edge, and (-0.5, -0.5) falls on the second monitor.
TEST(MainWindow, PointOnAnyMonitorCountsLeftAndTopEdgesOnly) {
  const std::vector<Monitor> two = {monitor(0, 0, 1920, 1080), monitor(-1280, -200, 1280, 1024)};
  struct Case {
    double x, y;
    bool on;
  };
  const Case cases[] = {
      {0, 0, true},          {1919.5, 1079.9, true}, {1920, 0, false},  {0, 1080, false},
      {-1280, -200, true},   {-1, 823, true},        {-1, 824, false},  {-1281, 0, false},
      {5000, 5000, false},   {-0.5, -0.5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(point_on_any_monitor(two, c.x, c.y), c.on) << c.x << "," << c.y;
  // An empty monitor list holds no point at all.
  EXPECT_FALSE(point_on_any_monitor({}, 0, 0));
}

TEST(MainWindow, CreatedHiddenBlackAndCentredOnTheBootPage) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    ShellWindow w = make_main_window(ctx);
    const auto& win = h.backend->window(MAIN_WINDOW_LABEL);
    EXPECT_EQ(w.label(), "main");
    EXPECT_EQ(win.settings.title, "Quorvane");
    EXPECT_EQ(win.settings.width, 1440.0);
    EXPECT_EQ(win.settings.height, 900.0);
    EXPECT_EQ(win.settings.min_width, 900.0);
    EXPECT_EQ(win.settings.min_height, 600.0);
    // None of the optional maximum-size or position settings may be set.
    EXPECT_FALSE(win.settings.max_width || win.settings.max_height || win.settings.x || win.settings.y);
    // Hidden both in what was asked of the backend and in the state the backend reports.
    EXPECT_FALSE(win.settings.visible);
    EXPECT_FALSE(win.info.visible);
    EXPECT_TRUE(win.settings.transparent_title_bar && win.settings.decorations && win.settings.resizable);
    // The window's own background and its page's background must both be opaque black.
    for (const auto& colour : {win.settings.background, win.page.background}) {
      ASSERT_TRUE(colour.has_value());
      EXPECT_TRUE(colour->r == 0 && colour->g == 0 && colour->b == 0 && colour->a == 255);
    }
    // The page script comes last, after the global page interface and the facilities' scripts.
    ASSERT_FALSE(win.page.init_scripts.empty());
    EXPECT_EQ(win.page.init_scripts.back(), INJECTED_SCRIPT);
    EXPECT_FALSE(win.page.native_drag_drop);
    EXPECT_TRUE(win.page.allow_data_url_navigation);
    EXPECT_EQ(win.page.url, boot_page_address().href());
    // The boot page is loaded exactly once.
    EXPECT_EQ(win.loads, std::vector<std::string>{boot_page_address().href()});
    // Centred on the main display (1920 x 1080 headless).
    EXPECT_EQ(win.info.outer_x, 240);
    EXPECT_EQ(win.info.outer_y, 90);
    // The boot page's finished load is no remote page.
    EXPECT_FALSE(PAGE_LOADED.load());
  });
}

TEST(MainWindow, CreationErrorIsTheWindowShells) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    // Only the next window creation fails; the test checks that the backend's message comes back
    // unchanged as the error.
    h.backend->fail_next_create("no display");
    auto w = create_main_window(ctx, boot_page_address());
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "no display");
  });
}

// The data folder of the harness's app under a folder of this test's own.
class SavedState : public ::testing::Test {
 protected:
  // The root folder name joins the process id and the test name, so runs in other processes and
  // other tests of this fixture never share a folder. Any leftover of the same name is removed
  // before the app's data folder is created, and XDG_DATA_HOME is pointed at the root.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) / ("qv_desktop_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "com.example.shelltest");
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The file is truncated, so shorter text fully replaces longer text from an earlier case.
  void write_state(const std::string& text) {
    std::ofstream(root_ / "com.example.shelltest" / ".window-state.json", std::ios::trunc) << text;
  }
  // The file with this text, or no file.
  void put_state(const std::optional<std::string>& text) {
    if (text) {
      write_state(*text);
    } else {
      // Removing a file that does not exist is no error for std::filesystem::remove, so the "no
      // file" case works whether or not an earlier case wrote one.
      fs::remove(root_ / "com.example.shelltest" / ".window-state.json");
    }
  }
  fs::path root_;
};

// The numbers are spliced in verbatim, so callers can pass quoted strings or decimals to test how
// the check treats value types.
std::string entry(const std::string& width, const std::string& height, const std::string& x = "100",
                  const std::string& y = "50") {
  return R"({"main": {"width": )" + width + R"(, "height": )" + height + R"(, "x": )" + x + R"(, "y": )" + y +
         R"(, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": false, "decorated": true, "fullscreen": false}})";
}

// Unreadable or malformed files, and entries whose fields are missing or of the wrong type, never
// refuse the restore. Only a readable entry can refuse it. Worked at factor 2: 1799 / 2 = 899.5 is
// under the 900 minimum width, so it is refused. 1800 x 1200 gives exactly 900 x 600, which is
// accepted. 1199 / 2 = 599.5 is refused. At factor 1, 1799 passes. An x of 3840 lies just past the
// 3840-wide monitor, so that entry is refused.
TEST_F(SavedState, CheckDecidesWhetherTheSavedGeometryMayBeApplied) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    double scale;
    std::optional<std::vector<Monitor>> monitors;  // none: the query fails
    bool apply;
  };
  const std::vector<Monitor> one = {monitor(0, 0, 3840, 2160, 2.0)};
  const std::vector<Monitor> left_of_main = {monitor(0, 0, 3840, 2160, 2.0), monitor(-2560, 0, 2560, 1440)};
  const Case cases[] = {
      {"no file", std::nullopt, 2.0, one, true},
      {"empty file", "", 2.0, one, true},
      {"truncated", R"({"main": {"width": 28)", 2.0, one, true},
      // Not JSON, although what comes before the zero byte would refuse the restore.
      {"a zero byte after an entry", entry("1799", "1400") + std::string(1, '\0') + "x", 2.0, one, true},
      {"an array", "[1, 2]", 2.0, one, true},
      {"no main entry", R"({"other": {"width": 10, "height": 10, "x": 0, "y": 0}})", 2.0, one, true},
      {"main is a number", R"({"main": 5})", 2.0, one, true},
      {"width as a string", entry("\"2880\"", "1800"), 2.0, one, true},
      {"x missing", R"({"main": {"width": 10, "height": 10, "y": 0}})", 2.0, one, true},
      {"899.5 logical wide", entry("1799", "1400"), 2.0, one, false},
      {"900 x 600 logical", entry("1800", "1200"), 2.0, one, true},
      {"599.5 logical high", entry("1800", "1199"), 2.0, one, false},
      {"small even off every monitor", entry("1799", "1400", "99999", "0"), 2.0, one, false},
      {"integers", entry("2880", "1800"), 2.0, one, true},
      {"floating point", entry("2880.0", "1800.0", "100.0", "50.0"), 2.0, one, true},
      {"on no monitor", entry("2880", "1800", "3840", "0"), 2.0, one, false},
      {"on a monitor left of the main one", entry("2880", "1800", "-2000", "10"), 2.0, left_of_main, true},
      {"monitors unknown", entry("2880", "1800", "99999", "99999"), 2.0, std::nullopt, true},
      {"no monitors", entry("2880", "1800", "99999", "99999"), 2.0, std::vector<Monitor>{}, true},
      {"scale 1: 1799 is wide enough", entry("1799", "1400"), 1.0, std::vector<Monitor>{monitor(0, 0, 1920, 1080)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_state(c.file);
    Harness h;
    // The window opens on the main display, whose factor is the one the check divides by.
    std::vector<Monitor> screens = c.monitors.value_or(std::vector<Monitor>{});
    // The window is always created on a single monitor with the case's factor. The case's own list
    // is swapped in only after creation, so the check sees it while creation always has a display.
    std::vector<Monitor> main_first = {monitor(0, 0, 3840, 2160, c.scale)};
    h.backend->set_monitors(main_first);
    h.run([&](const AppContext& ctx) {
      ShellWindow w = make_main_window(ctx);
      h.backend->set_monitors(screens);
      // Set after the list, so the monitor query itself fails rather than returning the empty
      // list.
      if (!c.monitors) h.backend->fail_monitors("no display");
      EXPECT_EQ(check_saved_window_state(ctx, w), c.apply);
    });
  }
}

// With the factor 2, the saved 1000 x 700 is 500 x 350 logical and is refused. Once the window's
// info query fails, the factor counts as 1, and 1000 x 700 clears the 900 x 600 minimum.
TEST_F(SavedState, FailedScaleQueryCountsAsOne) {
  write_state(entry("1000", "700"));
  Harness h;
  h.backend->set_monitors({monitor(0, 0, 3840, 2160, 2.0)});
  h.run([&](const AppContext& ctx) {
    ShellWindow w = make_main_window(ctx);
    EXPECT_FALSE(check_saved_window_state(ctx, w));  // 500 x 350 at the factor 2
    h.backend->fail_window_info(MAIN_WINDOW_LABEL, true);
    EXPECT_TRUE(check_saved_window_state(ctx, w));  // 1000 x 700 at 1.0
  });
}

// After the restore: a saved position that lies on no monitor gives way to the window, at its
// restored size, centred on the main display; anything else leaves the window where it is.
TEST_F(SavedState, RestoredPositionOnNoMonitorIsCentredOnTheMainDisplay) {
  // Worked for the 1920 x 1080 display: ((1920 - 1500) / 2, (1080 - 950) / 2) = (210, 65). A
  // window larger than the 1280 x 720 display goes to that display's corner, (100, 50). With the
  // side monitor listed first, centring still uses the primary one.
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    std::optional<std::vector<Monitor>> monitors;  // none: the query fails
    std::pair<std::int32_t, std::int32_t> position;
  };
  Monitor side = monitor(-1280, 0, 1280, 1024);
  // The helper marks every monitor primary, so the side monitor must be cleared here for the
  // primary to be the second in its list.
  side.primary = false;
  const std::vector<Monitor> one = {monitor(0, 0, 1920, 1080)};
  // A sentinel position set before each check; cases that must not move the window keep it.
  const std::pair<std::int32_t, std::int32_t> left_alone{7, 9};
  const Case cases[] = {
      // "y" is no number, so the start-up check lets the entry through; the restore applies x.
      {"x 3000 on a 1920 wide screen", entry("1500", "950", "3000", "\"40\""), one, {210, 65}},
      {"on the main display, primary second", entry("1500", "950", "5000", "0"),
       std::vector<Monitor>{side, monitor(0, 0, 1920, 1080)}, {210, 65}},
      {"larger than the display: its corner", entry("1500", "950", "5000", "0"),
       std::vector<Monitor>{monitor(100, 50, 1280, 720)}, {100, 50}},
      {"on a monitor left of the main one", entry("1500", "950", "-1000", "10"),
       std::vector<Monitor>{side, monitor(0, 0, 1920, 1080)}, left_alone},
      {"on the screen", entry("1500", "950", "100", "50"), one, left_alone},
      {"no file", std::nullopt, one, left_alone},
      {"no main entry", R"({"other": {"x": 5000}})", one, left_alone},
      {"monitors unknown", entry("1500", "950", "3000", "40"), std::nullopt, left_alone},
      {"no monitors", entry("1500", "950", "3000", "40"), std::vector<Monitor>{}, left_alone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_state(c.file);
    Harness h;
    h.run([&](const AppContext& ctx) {
      ShellWindow w = make_main_window(ctx);
      (void)h.backend->set_size(MAIN_WINDOW_LABEL, 1500, 950);
      (void)h.backend->set_position(MAIN_WINDOW_LABEL, left_alone.first, left_alone.second);
      // The case's monitors replace the harness's only after the window exists, so creation is
      // unaffected.
      h.backend->set_monitors(c.monitors.value_or(std::vector<Monitor>{}));
      if (!c.monitors) h.backend->fail_monitors("no display");
      centre_if_off_screen(ctx, w);
      // Any work the check queued on the backend is run before the position is read.
      h.backend->run_pending();
      const auto& info = h.backend->window(MAIN_WINDOW_LABEL).info;
      EXPECT_EQ(std::make_pair(info.outer_x, info.outer_y), c.position);
      // The size stays 1500 x 950 in every case, moved or not.
      EXPECT_EQ(std::make_pair(info.outer_width, info.outer_height), std::make_pair(1500u, 950u));
    });
  }
}

}  // namespace
}  // namespace qv::desktop::test
