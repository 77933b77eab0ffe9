// The window-state facility on the headless backend: the file's exact form, a lenient read,
// the restore when a window is created (labels left out of it), apply_saved_window_state with
// a flag set, the file written on the exit run event and, while running, once the geometry
// has settled or the window was hidden.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "platform/facilities/window_state.h"
#include "support/files.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;
namespace fs = std::filesystem;

// The ten members are written in the order of the SavedWindowState initializer (width, height, x,
// y, prev_x, prev_y, maximized, visible, decorated, fullscreen), indented by two spaces and with
// no final newline. The last check reads the written text back and expects the same map.
TEST(WindowState, FileIsPrettyJsonWithTenMembersPerLabelInOrder) {
  SavedWindowStates states;
  states["main"] = {2880, 1800, -10, 25, -10, 25, true, false, true, false};
  EXPECT_EQ(window_state_file_text(states),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 2880,\n"
            "    \"height\": 1800,\n"
            "    \"x\": -10,\n"
            "    \"y\": 25,\n"
            "    \"prev_x\": -10,\n"
            "    \"prev_y\": 25,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_window_state_file_text(window_state_file_text(states)), states);
}

TEST(WindowState, ReadingKeepsWhatItCanUse) {
  // Only values of the expected kind are kept. The width 1440.0 becomes 1440 and x stays -5. The
  // text "900" and the number 1 for maximized are passed over, so those members keep their
  // defaults. "odd" is not an object and is dropped, while the empty "tool" object becomes a
  // default entry, which gives the count of two.
  auto states = read_window_state_file_text(
      R"({"main": {"width": 1440.0, "height": "900", "x": -5, "maximized": 1, "fullscreen": true},
          "odd": 3, "tool": {}})");
  ASSERT_EQ(states.size(), 2u);
  SavedWindowState main;
  main.width = 1440;
  main.x = -5;
  main.fullscreen = true;
  EXPECT_EQ(states["main"], main);
  EXPECT_EQ(states["tool"], SavedWindowState{});
  // A top level that is not an object, text cut off mid-object and empty text each give an empty
  // map rather than an error.
  EXPECT_TRUE(read_window_state_file_text("[1, 2]").empty());
  EXPECT_TRUE(read_window_state_file_text("{\"main\": {").empty());
  EXPECT_TRUE(read_window_state_file_text("").empty());
}

// Each test starts with an empty folder named after the bundle identifier under XDG_DATA_HOME, and
// the state file lives there. save and saved go through the same text functions tested above, and
// saved gives an empty map when the file cannot be read. run registers the plugin before the
// harness runs the body, so the plugin sees every window the body creates.
class WindowStateApp : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(getenv("XDG_DATA_HOME")) / h_.settings.bundle_identifier;
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void save(const SavedWindowStates& states) {
    std::ofstream(folder_ / WINDOW_STATE_FILE) << window_state_file_text(states);
  }
  SavedWindowStates saved() {
    auto text = qv::read_whole_file(folder_ / WINDOW_STATE_FILE);
    return text ? read_window_state_file_text(*text) : SavedWindowStates{};
  }
  // Every window is created at 800 by 600, so a restored size shows as a change. A failed creation
  // is only recorded as a test failure, and a ShellWindow for the label is returned all the same.
  ShellWindow create(const AppContext& ctx, const std::string& label, bool visible) {
    WindowSettings w;
    w.width = 800;
    w.height = 600;
    w.visible = visible;
    auto r = create_window_with_page(ctx, label, "https://app.example/", w, {});
    if (!r) ADD_FAILURE() << r.error();
    return ShellWindow(ctx, label);
  }
  void run(WindowStateOptions options, std::function<void(const AppContext&)> body) {
    h_.builder.register_plugin(make_window_state_plugin(std::move(options)));
    h_.run(std::move(body));
  }

  Harness h_;
  fs::path folder_;
};

// "tool" gets its saved entry as soon as it exists: 500x400 at 30,40, maximized and undecorated.
// "main", listed in skip_initial_state, keeps its creation size until apply_saved_window_state is
// called on it.
TEST_F(WindowStateApp, RestoredOnCreationExceptTheLabelsLeftOut) {
  save({{"main", {1000, 700, 100, 80, 100, 80, false, true, true, false}},
        {"tool", {500, 400, 30, 40, 30, 40, true, true, false, false}}});
  WindowStateOptions options;
  options.skip_initial_state = {"main"};
  run(options, [&](const AppContext& ctx) {
    create(ctx, "tool", false);
    const auto& tool = h_.backend->window("tool").info;
    EXPECT_EQ(tool.inner_width, 500u);
    EXPECT_EQ(tool.inner_height, 400u);
    EXPECT_EQ(tool.outer_x, 30);
    EXPECT_EQ(tool.outer_y, 40);
    EXPECT_TRUE(tool.maximized);
    EXPECT_FALSE(tool.decorated);
    EXPECT_TRUE(tool.visible);  // saved visible, created hidden

    ShellWindow main = create(ctx, "main", false);
    const auto& m = h_.backend->window("main").info;
    EXPECT_EQ(m.inner_width, 800u);  // left to its own restore
    // That restore, without visibility.
    EXPECT_TRUE(apply_saved_window_state(main, 55).ok());
    EXPECT_EQ(m.inner_width, 1000u);
    EXPECT_EQ(m.inner_height, 700u);
    EXPECT_EQ(m.outer_x, 100);
    EXPECT_EQ(m.outer_y, 80);
    EXPECT_FALSE(m.visible);
    // Only what the flags name: the size.
    (void)h_.backend->set_position("main", 0, 0);
    (void)h_.backend->set_size("main", 10, 10);
    // Both size and position were moved away first, so it shows that WINDOW_STATE_SIZE brings back
    // the width of 1000 but leaves the position at 0,0.
    EXPECT_TRUE(apply_saved_window_state(main, WINDOW_STATE_SIZE).ok());
    EXPECT_EQ(m.inner_width, 1000u);
    EXPECT_EQ(m.outer_x, 0);
    // No entry: nothing to do; no window: an error.
    EXPECT_TRUE(apply_saved_window_state(create(ctx, "new", true), 63).ok());
    EXPECT_FALSE(apply_saved_window_state(ShellWindow(ctx, "absent"), 63).ok());
  });
}

// "gone" has no window in this run yet survives the exit write, and "untracked" on the denylist is
// never written. "main" is saved with maximized true but with its 1200x800 at 50,60 from before
// maximizing, not the later 1920x1080 at 0,0.
TEST_F(WindowStateApp, ExitWritesTheNormalGeometryAndKeepsOtherEntries) {
  save({{"gone", {640, 480, 1, 2, 1, 2, false, true, true, false}}});
  WindowStateOptions options;
  options.denylist = {"untracked"};
  run(options, [&](const AppContext& ctx) {
    create(ctx, "main", true);
    create(ctx, "hidden", true);
    create(ctx, "untracked", true);
    // Each helper changes the backend window before firing the event, so the plugin reads geometry
    // that already matches. A Moved event carries no coordinates, so the position must come from
    // the window itself.
    auto resized = [&](const std::string& label, std::uint32_t w, std::uint32_t hgt) {
      (void)h_.backend->set_size(label, w, hgt);
      WindowEventInfo ev;
      ev.kind = WindowEventKind::Resized;
      ev.width = w;
      ev.height = hgt;
      h_.backend->fire_window_event(label, ev);
    };
    auto moved = [&](const std::string& label, std::int32_t x, std::int32_t y) {
      (void)h_.backend->set_position(label, x, y);
      WindowEventInfo ev;
      ev.kind = WindowEventKind::Moved;
      h_.backend->fire_window_event(label, ev);
    };
    resized("main", 1200, 800);
    moved("main", 50, 60);
    // Maximized afterwards: the normal geometry stays what is saved.
    (void)h_.backend->set_maximized("main", true);
    resized("main", 1920, 1080);
    moved("main", 0, 0);

    // No event follows the hide, so visible false in the saved entry comes from the window as it
    // is at exit. The position saved is still 7,8.
    resized("hidden", 900, 650);
    moved("hidden", 7, 8);
    (void)h_.backend->hide("hidden");
    (void)h_.backend->set_position("hidden", 0, 0);  // a hidden window's place is not trusted
  });
  auto states = saved();
  EXPECT_EQ(states["main"], (SavedWindowState{1200, 800, 50, 60, 50, 60, true, true, true, false}));
  EXPECT_EQ(states["hidden"], (SavedWindowState{900, 650, 7, 8, 7, 8, false, false, true, false}));
  EXPECT_EQ(states["gone"], (SavedWindowState{640, 480, 1, 2, 1, 2, false, true, true, false}));
  EXPECT_EQ(states.count("untracked"), 0u);
  // Only the state file remains, so no temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(folder_)) EXPECT_EQ(e.path().filename(), WINDOW_STATE_FILE);
}

// While the application runs, the file follows a window once its geometry has settled and
// once it was hidden, so that an end without the exit work keeps the last geometry.
TEST_F(WindowStateApp, SettledGeometryAndHidingAreWrittenWhileRunning) {
  WindowStateOptions options;
  options.settle_delay = std::chrono::milliseconds(50);
  // fire sends an event without touching the backend, so each caller moves or resizes the window
  // first.
  auto fire = [&](const std::string& label, WindowEventKind kind, std::uint32_t w = 0, std::uint32_t hgt = 0) {
    WindowEventInfo ev;
    ev.kind = kind;
    ev.width = w;
    ev.height = hgt;
    h_.backend->fire_window_event(label, ev);
  };
  // Generous: the write comes after 50 ms of quiet on a thread of its own.
  auto wait_for = [&](auto done) {
    // The loop polls up to 200 times at 25 ms, about five seconds, and checks once more at the end
    // so the result reflects the final state.
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
  };
  run(options, [&](const AppContext& ctx) {
    create(ctx, "main", true);
    (void)h_.backend->set_size("main", 1000, 700);
    fire("main", WindowEventKind::Resized, 1000, 700);
    (void)h_.backend->set_size("main", 1100, 750);
    fire("main", WindowEventKind::Resized, 1100, 750);
    (void)h_.backend->set_position("main", 10, 20);
    fire("main", WindowEventKind::Moved);
    // The file must hold the last size, 1100x750, rather than the first 1000x700, at position
    // 10,20.
    const SavedWindowState settled{1100, 750, 10, 20, 10, 20, false, true, true, false};
    EXPECT_TRUE(wait_for([&] { return saved()["main"] == settled; })) << window_state_file_text(saved());

    // Unchanged: not written again.
    auto inode = [&] {
      struct stat st {};
      stat((folder_ / WINDOW_STATE_FILE).c_str(), &st);
      return st.st_ino;
    };
    auto first = inode();
    fire("main", WindowEventKind::Moved);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(inode(), first);

    (void)h_.backend->hide("main");
    fire("main", WindowEventKind::Hidden);
    // The hide is written as the settled entry with only visible turned false.
    SavedWindowState hidden = settled;
    hidden.visible = false;
    EXPECT_TRUE(wait_for([&] { return saved()["main"] == hidden; })) << window_state_file_text(saved());
  });
  for (const auto& e : fs::directory_iterator(folder_)) EXPECT_EQ(e.path().filename(), WINDOW_STATE_FILE);
}

// A burst of changes with a long settle delay writes nothing until the exit, which writes the
// last state at once.
TEST_F(WindowStateApp, UnsettledChangesWaitAndTheExitWritesAtOnce) {
  WindowStateOptions options;
  // With a ten-minute delay no write can come from settling during the test, so any file that
  // exists afterwards was written by the exit.
  options.settle_delay = std::chrono::minutes(10);
  run(options, [&](const AppContext& ctx) {
    create(ctx, "main", true);
    // There are five resizes, from 900 to 1300 wide in steps of 100. After 300 ms there is still
    // no file, and after run returns the file holds the last width, 1300.
    for (std::uint32_t w = 900; w <= 1300; w += 100) {
      (void)h_.backend->set_size("main", w, 700);
      WindowEventInfo ev;
      ev.kind = WindowEventKind::Resized;
      ev.width = w;
      ev.height = 700;
      h_.backend->fire_window_event("main", ev);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(folder_ / WINDOW_STATE_FILE));
  });
  EXPECT_EQ(saved()["main"].width, 1300u);
}

TEST_F(WindowStateApp, MissingFolderIsMadeOnExit) {
  // The folder is removed before the run, so the exit write has to create it again along with the
  // file.
  fs::remove_all(folder_);
  run({}, [&](const AppContext& ctx) { create(ctx, "main", true); });
  EXPECT_EQ(saved().count("main"), 1u);
}

}  // namespace
