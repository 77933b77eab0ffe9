// The spine on the headless backend: the facilities and their order, what build_app is given,
// the set-up hook's steps in order and its two failing steps, the "--autostart" test, the
// run-event and second-launch callbacks, and the ends of run_app that stop the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "desktop/main_window.h"
#include "desktop/shell.h"
#include "desktop/shell_parts.h"
#include "platform/facilities/deep_link.h"
#include "platform/page_scripts.h"
#include "platform/testing/admit_all.h"
#include "shell_fixture.h"

namespace {

using namespace shelltest;
using namespace qv::desktop;
using qv::Result;
using qv::Url;
using qv::platform::AppBuilder;
using qv::platform::AppContext;
using qv::platform::ShellWindow;
using ::testing::ElementsAre;

TEST(Shell, FacilitiesInRegistrationOrder) {
  std::vector<std::string> names;
  for (const auto& f : test_facilities("order")) names.push_back(f->name());
  EXPECT_THAT(names, ElementsAre("single-instance", "opener", "notifications", "deep-link", "updater",
                                 "dialog", "autostart", "window-state"));
  // In the user's runtime folder, else in /tmp (the facility's own tests cover the choice).
  EXPECT_EQ(SINGLE_INSTANCE_SOCKET, qv::platform::single_instance_socket_path("app.quorvane.desktop"));
  EXPECT_TRUE(SINGLE_INSTANCE_SOCKET.ends_with("/app_quorvane_desktop_si.sock")) << SINGLE_INSTANCE_SOCKET;
  EXPECT_EQ(WINDOW_TRACK_FLAGS, 63u);
}

TEST(Shell, AppSettingsFromTheConfiguration) {
  auto s = app_settings_for(context());
  EXPECT_EQ(s.bundle_identifier, "app.quorvane.desktop");
  EXPECT_EQ(s.product_name, "Quorvane");
  EXPECT_EQ(s.version, "0.1.2");
  EXPECT_TRUE(s.global_page_interface);
  // The six facility scripts, in the configuration's order; the global page interface (which
  // the platform puts first by itself) is not among them a second time.
  ASSERT_EQ(s.page_scripts.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s.page_scripts[i], (*context().global_api_scripts)[i + 1]);
    EXPECT_NE(s.page_scripts[i], qv::platform::core_page_script());
  }
}

TEST(Shell, MainWindowIsLeftOutOfTheFacilitysOwnRestore) {
  qv::platform::WindowStateOptions options;
  options.skip_initial_state = {"other"};
  auto once = exclude_main_from_initial_restore(options);
  auto twice = exclude_main_from_initial_restore(once);
  EXPECT_EQ(once.skip_initial_state, (std::set<std::string>{"main", "other"}));
  EXPECT_EQ(twice.skip_initial_state, once.skip_initial_state);
}

// The production builder: the facilities answer under their names through the configuration's
// access policy, and the application's own commands reach the dispatcher.
TEST(Shell, BuiltApplicationRoutesThroughThePolicyToFacilitiesAndDispatcher) {
  auto backend = std::make_shared<HeadlessBackend>();
  auto builder = make_app_builder(context(), test_facilities("routes"), {});
  run_app(backend, std::move(builder), [&](const AppContext&) {
    backend->create_test_window("main", "https://app.quorvane.com/login");
    EXPECT_EQ(text_of(call(*backend, "main", "plugin:notifications|is_permission_granted")), "true");
    EXPECT_EQ(text_of(call(*backend, "main", "plugin:autostart|is_enabled")), "false");
    EXPECT_EQ(text_of(call(*backend, "main", "plugin:opener|open_url", json{{"url", "ftp://example.com/"}})),
              "error: Not allowed to open url ftp://example.com/");
    EXPECT_EQ(text_of(call(*backend, "main", "plugin:dialog|message", json{{"message", "hi"}})),
              "error: Command plugin:dialog|message not allowed by ACL");
    EXPECT_EQ(text_of(call(*backend, "main", "focus_main_window")), "null");
  });
}

// ---- the set-up hook ----

struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::string> args = {"/opt/quorvane-desktop"};
  std::optional<std::string> menu_error;
  std::optional<std::string> window_error;
  bool restore_allowed = true;

  SetupSteps steps() {
    SetupSteps s;
    s.build_app_menu = [this](const AppContext&) -> Result<void> {
      calls.push_back("menu");
      if (menu_error) return qv::make_error(*menu_error);
      return {};
    };
    s.init_folder_uploads = [this](const AppContext&) { calls.push_back("folder uploads"); };
    s.program_arguments = [this] {
      calls.push_back("arguments");
      return args;
    };
    s.boot_page_address = [this] {
      calls.push_back("boot page");
      return *qv::parse_url("data:text/html;base64,");
    };
    s.create_main_window = [this](const AppContext& app, const Url& url) -> Result<ShellWindow> {
      calls.push_back("create window " + url.href());
      if (window_error) return qv::make_error(*window_error);
      return ShellWindow(app, "main");
    };
    s.check_saved_window_state = [this](const AppContext&, const ShellWindow& w) {
      calls.push_back("check state " + w.label());
      return restore_allowed;
    };
    s.apply_saved_window_state = [this](const ShellWindow& w, std::uint32_t flags) -> Result<void> {
      calls.push_back("apply state " + w.label() + " " + std::to_string(flags));
      return qv::make_error("ignored");
    };
    s.show_window = [this](const ShellWindow& w) { calls.push_back("show " + w.label()); };
    s.add_window_event_handler = [this](const ShellWindow& w, qv::platform::WindowEventHandler h) {
      calls.push_back(std::string("event handler ") + w.label() + (h ? "" : " (none)"));
      return std::uint64_t{1};
    };
    s.listen_app_event = [this](const AppContext&, const std::string& name, qv::platform::AppEventHandler h) {
      calls.push_back("listen " + name + (h ? "" : " (none)"));
      return std::uint64_t{2};
    };
    s.spawn_update_task = [this](AppContext) { calls.push_back("update task"); };
    s.start_offline_watchdog = [this](const AppContext&) { calls.push_back("watchdog"); };
    return s;
  }
};

// An application with the deep-link facility's service (step 9 looks it up), on which the
// body runs the hook itself.
void with_deep_link_app(const std::function<void(const AppContext&)>& body) {
  auto backend = std::make_shared<HeadlessBackend>();
  AppBuilder builder;
  builder.set_admission(qv::platform::testing::admit_all());
  builder.register_plugin(qv::platform::make_deep_link_plugin({"quorvane", "x.desktop", "X", false, {}}));
  run_app(backend, std::move(builder), body);
}

const std::vector<std::string> ALL_STEPS = {
    "menu", "folder uploads", "arguments", "boot page", "create window data:text/html;base64,",
    "check state main", "apply state main 55", "show main", "event handler main",
    "listen deep-link://new-url", "update task", "watchdog"};

TEST(SetupHook, StepsInOrder) {
  with_deep_link_app([](const AppContext& app) {
    Recorder r;
    EXPECT_TRUE(setup_app_with(app, r.steps()).ok());
    EXPECT_EQ(r.calls, ALL_STEPS);
  });
}

// What the hook finds decides two steps: started at login, the window is not shown (and
// everything else still runs); a vetoed restore applies nothing.
TEST(SetupHook, StartAtLoginAndVetoedRestoreEachLeaveOneStepOut) {
  struct Case {
    const char* name;
    std::function<void(Recorder&)> arrange;
    const char* left_out;
  } cases[] = {
      {"--autostart", [](Recorder& r) { r.args = {"/opt/quorvane-desktop", "-psn", "--autostart"}; }, "show main"},
      {"vetoed restore", [](Recorder& r) { r.restore_allowed = false; }, "apply state main 55"},
  };
  with_deep_link_app([&](const AppContext& app) {
    for (const auto& c : cases) {
      Recorder r;
      c.arrange(r);
      EXPECT_TRUE(setup_app_with(app, r.steps()).ok()) << c.name;
      auto expected = ALL_STEPS;
      std::erase(expected, c.left_out);
      EXPECT_EQ(r.calls, expected) << c.name;
    }
  });
}

// A failing menu stops the hook before anything else; a failing window after the folder
// uploads have started. Each error is passed on unchanged.
TEST(SetupHook, FailingStepReturnsItsErrorAndStops) {
  struct Case {
    std::optional<std::string> Recorder::*step;
    const char* error;
    std::vector<std::string> calls;
  } cases[] = {
      {&Recorder::menu_error, "the menu item could not be made", {"menu"}},
      {&Recorder::window_error, "no display",
       {"menu", "folder uploads", "arguments", "boot page", "create window data:text/html;base64,"}},
  };
  with_deep_link_app([&](const AppContext& app) {
    for (const auto& c : cases) {
      Recorder r;
      r.*c.step = c.error;
      auto result = setup_app_with(app, r.steps());
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(r.calls, c.calls);
    }
  });
}

// The loop's handling of a failing hook: the message on standard error, status 101.
void run_failing_hook(Recorder& r) {
  auto backend = std::make_shared<HeadlessBackend>();
  AppBuilder builder;
  builder.set_admission(qv::platform::testing::admit_all());
  builder.register_plugin(qv::platform::make_deep_link_plugin({"quorvane", "x.desktop", "X", false, {}}));
  builder.set_setup_hook([&r](AppContext app) { return setup_app_with(app, r.steps()); });
  auto app = qv::platform::build_app(backend, std::move(builder), app_settings_for(context()));
  if (!app) std::abort();
  qv::platform::run_event_loop(std::move(*app), handle_run_event);
  std::exit(0);
}

TEST(SetupHookDeathTest, FailingStepEndsTheProcessWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Recorder menu;
  menu.menu_error = "menu broke";
  EXPECT_EXIT(run_failing_hook(menu), ::testing::ExitedWithCode(101),
              "^Failed to setup app: error encountered during setup hook: menu broke\n$");
  Recorder window;
  window.window_error = "window broke";
  EXPECT_EXIT(run_failing_hook(window), ::testing::ExitedWithCode(101),
              "^Failed to setup app: error encountered during setup hook: window broke\n$");
}

TEST(SetupHook, AutostartArgumentMustMatchExactly) {
  struct Case {
    std::vector<std::string> args;
    bool autostart;
  } cases[] = {
      {{"/app", "--autostart"}, true},
      {{"--autostart"}, true},  // the program's own path is compared too
      {{"/app", "quorvane://x", "--autostart", "--later"}, true},
      {{"/app"}, false},
      {{"/app", "--Autostart"}, false},
      {{"/app", "--AUTOSTART"}, false},
      {{"/app", "--autostart=1"}, false},
      {{"/app", "--autostart="}, false},
      {{"/app", "-autostart"}, false},
      {{"/app", "autostart"}, false},
      {{"/app", " --autostart"}, false},
      {{"/app", "--autostart "}, false},
      {{"/app", std::string("--autostart\0", 12)}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(launched_by_autostart(c.args), c.autostart) << shown;
  }
}

// The real steps (the update task and the watchdog left out): the window is shown only after
// the remembered geometry was applied, or stays hidden after a start at login.
TEST(SetupHook, RealStepsOnTheHeadlessBackend) {
  fs::path data = fs::path(getenv("XDG_DATA_HOME")) / "app.quorvane.desktop";
  fs::create_directories(data);
  std::ofstream(data / ".window-state.json")
      << R"({"main": {"width": 1000, "height": 700, "x": 100, "y": 80, "prev_x": 100, "prev_y": 80,
                      "maximized": false, "visible": false, "decorated": true, "fullscreen": false}})";
  for (bool autostart : {false, true}) {
    SCOPED_TRACE(autostart ? "--autostart" : "no arguments");
    auto backend = std::make_shared<HeadlessBackend>();
    SetupSteps steps = SetupSteps::real();
    steps.program_arguments = [autostart] {
      return autostart ? std::vector<std::string>{"/app", "--autostart"} : std::vector<std::string>{"/app"};
    };
    steps.spawn_update_task = [](AppContext) {};
    steps.start_offline_watchdog = [](const AppContext&) {};
    bool shown_before_restore = false;
    auto show = steps.show_window;
    steps.show_window = [&](const ShellWindow& w) {
      auto& info = backend->window(w.label()).info;
      shown_before_restore = info.inner_width != 1000;
      show(w);
    };
    auto builder = make_app_builder(context(), test_facilities("real"),
                                    [steps](AppContext app) { return setup_app_with(app, steps); });
    run_app(backend, std::move(builder), [&](const AppContext&) {
      ASSERT_TRUE(backend->has_window("main"));
      const auto& info = backend->window("main").info;
      EXPECT_EQ(info.visible, !autostart);
      EXPECT_FALSE(shown_before_restore);
      EXPECT_EQ(info.inner_width, 1000u);
      EXPECT_EQ(info.inner_height, 700u);
      EXPECT_EQ(info.outer_x, 100);
      EXPECT_EQ(info.outer_y, 80);
    });
  }
}

// ---- the two callbacks ----

TEST(Shell, ReopenAndSecondLaunchShowAndFocusTheMainWindow) {
  auto backend = std::make_shared<HeadlessBackend>();
  AppBuilder builder;
  builder.set_admission(qv::platform::testing::admit_all());
  run_app(backend, std::move(builder), [&](const AppContext& app) {
    // No main window yet: nothing happens.
    backend->fire_reopen(false);
    handle_second_instance(app, {"/app"}, "/");
    backend->create_test_window("main", "https://app.quorvane.com/");
    auto& info = backend->window("main").info;

    for (bool has_visible : {false, true}) {
      (void)backend->hide("main");
      backend->fire_reopen(has_visible);
      EXPECT_TRUE(info.visible);
      EXPECT_TRUE(info.focused);
    }
    // Ready and Exit do nothing.
    (void)backend->hide("main");
    handle_run_event(app, qv::platform::RunEvent::ready());
    handle_run_event(app, qv::platform::RunEvent::exit());
    EXPECT_FALSE(info.visible);

    // From the listener's worker thread: posted, not waited for; the arguments are not read.
    // (Its window lookup waits for this thread, which keeps running posted work meanwhile.)
    std::atomic<bool> returned{false};
    std::thread worker([app, &returned] {
      handle_second_instance(app, {"/app", "--autostart"}, "/home");
      returned = true;
    });
    EXPECT_TRUE(backend->run_until([&] { return returned && info.visible && info.focused; }));
    worker.join();

    // Minimized: shown and focused, not taken out of the minimized state.
    (void)backend->minimize("main");
    backend->fire_reopen(true);
    EXPECT_TRUE(info.minimized);
  }, handle_run_event);
}

// ---- the ends of run_app ----

ShellParts headless_parts() {
  ShellParts parts;
  parts.make_backend = [] { return std::make_shared<HeadlessBackend>(); };
  return parts;
}

TEST(ShellDeathTest, ConfigurationThatCannotBeBuiltEndsWith101AndTheFixedLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ShellParts parts = headless_parts();
  parts.configuration = [](std::optional<qv::config::EmbeddedContext>&, qv::config::AssetTable&) {
    throw qv::config::ConfigurationError("the release URL does not parse");
  };
  EXPECT_EXIT(run_app_with(parts), ::testing::ExitedWithCode(101),
              "^" + std::string(qv::config::CONFIGURATION_FAILED_LINE) + "\n$");
}

class FailingFacility : public qv::platform::Plugin {
 public:
  std::string name() const override { return "failing"; }
  Result<void> init(const AppContext&) override { return qv::make_error("no room on the device"); }
};

TEST(ShellDeathTest, ApplicationThatCannotBeBuiltEndsWith101AndTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ShellParts parts = headless_parts();
  parts.facilities = [](const qv::config::EmbeddedContext&) {
    return std::vector<std::shared_ptr<qv::platform::Plugin>>{std::make_shared<FailingFacility>()};
  };
  EXPECT_EXIT(run_app_with(parts), ::testing::ExitedWithCode(101),
              "^error while building quorvane desktop app: no room on the device\n$");
}

}  // namespace
