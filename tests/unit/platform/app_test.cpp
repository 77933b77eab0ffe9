// The application builder and loop, services, window handles and the platform's own
// commands on the headless backend.
#include <cstdlib>
#include <thread>

#include "harness.h"
#include "platform/builtin_commands.h"
#include "platform/page_scripts.h"
#include "platform/paths.h"

namespace qv::platform::test {
namespace {

// Test plugin that appends to a log it does not own on init and on each run event, so a test can
// read back the order of the app's calls; the vector must outlive the plugin.
struct Recorder : Plugin {
  explicit Recorder(std::string n, std::vector<std::string>* log) : n_(std::move(n)), log_(log) {}
  std::string name() const override { return n_; }
  std::string page_script() const override { return "/* " + n_ + " */"; }
  Result<void> init(const AppContext&) override {
    log_->push_back("init " + n_);
    return {};
  }
  void on_run_event(const AppContext&, const RunEvent& ev) override {
    log_->push_back(n_ + " run " + std::to_string(static_cast<int>(ev.kind)));
  }
  std::string n_;
  std::vector<std::string>* log_;
};

// Plugins registered b before a keep that order for init and for every run event; the setup hook
// runs after all inits and before the first event, and each event reaches all plugins before the
// run callback.
TEST(App, SetupHookRunsFirstOnTheUiThreadThenRunEventsFlow) {
  Harness h;
  std::vector<std::string> log;
  h.builder.register_plugin(std::make_shared<Recorder>("b", &log));
  h.builder.register_plugin(std::make_shared<Recorder>("a", &log));
  std::thread::id ui;
  // The stored id, checked at the end, shows the setup hook runs on the thread that called h.run.
  h.builder.set_setup_hook([&](AppContext) -> Result<void> {
    ui = std::this_thread::get_id();
    log.push_back("setup");
    return {};
  });
  h.run(
      [&](const AppContext&) {
        log.push_back("driver");
        // Only the Reopen kind gets the visible-windows suffix, so "callback 2 1" in the expected
        // log shows this reopen arrives as kind 2 with has_visible_windows true.
        h.backend->fire_reopen(true);
      },
      [&](const AppContext&, const RunEvent& ev) {
        log.push_back("callback " + std::to_string(static_cast<int>(ev.kind)) +
                      (ev.kind == RunEvent::Kind::Reopen ? (ev.has_visible_windows ? " 1" : " 0") : ""));
      });
  EXPECT_EQ(ui, std::this_thread::get_id());
  // Kind 1 is logged after "driver", so one last event reaches every plugin and the callback once
  // the driver returns.
  EXPECT_EQ(log, (std::vector<std::string>{"init b", "init a", "setup", "b run 0", "a run 0", "callback 0", "driver",
                                           "b run 2", "a run 2", "callback 2 1", "b run 1", "a run 1", "callback 1"}));
}

// The block runs in a child process; the hook's error must end it with FATAL_EXIT_STATUS and
// exactly this stderr line, while reaching the driver's _Exit(0) would give status 0 and fail the
// test.
TEST(App, FailedSetupHookEndsTheProcessWithTheMessage) {
  EXPECT_EXIT(
      {
        Harness h;
        h.builder.set_setup_hook([](AppContext) -> Result<void> { return make_error("menu item failed"); });
        h.run([](const AppContext&) { std::_Exit(0); });
      },
      ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "^Failed to setup app: error encountered during setup hook: menu item failed\n$");
}

// build_app is called directly so failures come back as errors: a second plugin named "window"
// clashes with one the harness's builder already holds, and a plugin's init error becomes
// build_app's error text unchanged.
TEST(App, BuildErrors) {
  struct Broken : Plugin {
    std::string name() const override { return "broken"; }
    Result<void> init(const AppContext&) override { return make_error("cannot bind"); }
  };
  std::vector<std::string> log;
  {
    Harness h;
    h.builder.register_plugin(std::make_shared<Recorder>("window", &log));
    auto app = build_app(h.backend, std::move(h.builder), h.settings);
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), "plugin window registered twice");
  }
  {
    Harness h;
    h.builder.register_plugin(std::make_shared<Broken>());
    auto app = build_app(h.backend, std::move(h.builder), h.settings);
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), "cannot bind");
  }
}

struct Counter {
  int n = 0;
};

// Services are keyed by type: the Counter managed during init is found, try_service gives nullptr
// for a type nobody registered, and service on such a type ends the process.
TEST(App, ServicesByKind) {
  struct Provider : Plugin {
    std::string name() const override { return "provider"; }
    Result<void> init(const AppContext& ctx) override {
      ctx.manage(std::make_shared<Counter>(Counter{5}));
      return {};
    }
  };
  Harness h;
  h.builder.register_plugin(std::make_shared<Provider>());
  h.run([&](const AppContext& ctx) {
    EXPECT_EQ(ctx.service<Counter>()->n, 5);
    EXPECT_EQ(ctx.try_service<std::string>(), nullptr);
    EXPECT_DEATH((void)ctx.service<std::string>(), "was never registered");
  });
}

TEST(App, WindowsFromOtherThreadsArePostedAndQueriesWait) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    std::vector<NavigationRequest> asked;
    std::vector<std::string> loads;
    PageOptions page;
    page.init_scripts = {"/* own */"};
    page.on_navigation = [&](const NavigationRequest& n) {
      asked.push_back(n);
      return n.url.rfind("https://", 0) == 0;
    };
    page.on_page_load = [&](const PageLoadEvent& ev) {
      loads.push_back((ev.kind == PageLoadKind::Started ? "started " : "finished ") + ev.url);
    };
    WindowSettings ws;
    ws.visible = false;
    auto win = create_window_with_page(ctx, "main", "https://app.example/boot", ws, page);
    ASSERT_TRUE(win.ok()) << win.error();
    // Both load events are already reported when create_window_with_page returns.
    EXPECT_EQ(loads, (std::vector<std::string>{"started https://app.example/boot", "finished https://app.example/boot"}));
    EXPECT_FALSE(h.backend->navigate("main", "file:///etc/passwd"));
    EXPECT_EQ(asked.size(), 2u);
    // The window's own init script comes last; a non-empty core page script comes first.
    const auto& scripts = h.backend->window("main").page.init_scripts;
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back(), "/* own */");
    if (!core_page_script().empty()) {
      EXPECT_EQ(scripts.front(), core_page_script());
    }
    // A second window labelled main is refused.
    EXPECT_FALSE(create_window_with_page(ctx, "main", "https://x/", ws, {}).ok());

    // Changing the URL without navigating shows that page_current_url reads the live page, not the
    // URL the window was created with.
    h.backend->set_page_url("main", "https://app.example/signin");
    std::atomic<bool> done{false};
    Result<std::string> url = make_error("unset");
    Result<WindowInfo> info = make_error("unset");
    // show_window is only posted, yet visible is true afterwards, so the later query runs after
    // it; both queries block this thread until the UI thread answers them.
    std::thread other([&] {
      show_window(*win);  // posted, not waited for
      url = page_current_url(*win);
      info = query_window_info(*win);
      done = true;
    });
    // Pumps the UI queue until the worker is done; without it the worker's queries would never be
    // answered and join would hang.
    EXPECT_TRUE(h.backend->run_until([&] { return done.load(); }));
    other.join();
    EXPECT_EQ(*url, "https://app.example/signin");
    EXPECT_TRUE(info->visible);
  });
}

TEST(App, FocusActsOnlyOnVisibleUnminimizedWindows) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    auto win = *find_window(ctx, "main");
    EXPECT_FALSE(find_window(ctx, "nope").has_value());
    // A reference into the backend's record, so edits here are what focus_window sees and its
    // effects show up here.
    auto& info = h.backend->window("main").info;
    info.focused = false;
    info.visible = false;
    // Neither a hidden nor a minimized window takes focus; only after unminimize_window does
    // focus_window set focused.
    focus_window(win);
    EXPECT_FALSE(info.focused);
    info.visible = true;
    info.minimized = true;
    focus_window(win);
    EXPECT_FALSE(info.focused);
    unminimize_window(win);
    focus_window(win);
    EXPECT_TRUE(info.focused);
    hide_window(win);
    EXPECT_FALSE(info.visible);
  });
}

TEST(App, CloseRequestsCanBeVetoedOnlyWhileWaited) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    h.backend->create_test_window("spare", "https://app.example/");
    auto win = *find_window(ctx, "main");
    CloseRequest kept;
    // Vetoes while the close request is being handled, then hides the window and keeps the request
    // for the late veto tried below.
    add_window_event_handler(win, [&](const ShellWindow& w, const WindowEvent& ev) {
      if (ev.kind() != WindowEventKind::CloseRequested) return;
      EXPECT_TRUE(veto_window_close(ev.close).ok());
      hide_window(w);
      kept = ev.close;
    });
    h.backend->run_pending();
    // false means the close was vetoed: the window stays, hidden by the handler, and a veto sent
    // after the event has finished is refused.
    EXPECT_FALSE(h.backend->request_close("main"));
    EXPECT_TRUE(h.backend->has_window("main"));
    EXPECT_FALSE(h.backend->window("main").info.visible);
    EXPECT_FALSE(veto_window_close(kept).ok());
    // spare has no handler, so its close goes through.
    EXPECT_TRUE(h.backend->request_close("spare"));
    EXPECT_FALSE(h.backend->has_window("spare"));
  });
}

TEST(App, PlatformCommands) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.example/");
    // Cases run in order, so internal_toggle_maximize comes before the is_maximized case that
    // reads true, and start_dragging appears once, matching the single drag counted below.
    struct Case {
      std::string key;
      json args;
      json answer;
    } cases[] = {
        {"plugin:app|version", json::object(), "1.2.3"},
        {"plugin:app|name", json::object(), "Shell Test"},
        {"plugin:app|identifier", json::object(), "com.example.shelltest"},
        {"plugin:app|bundle_type", json::object(), nullptr},
        {"plugin:app|supports_multiple_windows", json::object(), true},
        {"plugin:app|ui_shell_version", json::object(), UI_SHELL_VERSION},
        {"plugin:window|is_visible", json::object(), true},
        {"plugin:window|is_fullscreen", json::object(), false},
        {"plugin:window|scale_factor", json::object(), 1.0},
        {"plugin:window|inner_size", json::object(), json{{"width", 800}, {"height", 600}}},
        {"plugin:window|outer_position", json::object(), json{{"x", 560}, {"y", 240}}},
        {"plugin:window|get_all_windows", json::object(), json{"main"}},
        {"plugin:window|monitor_from_point", json{{"x", 5000}, {"y", 0}}, nullptr},
        {"plugin:window|start_dragging", json::object(), nullptr},
        {"plugin:window|internal_toggle_maximize", json::object(), nullptr},
        {"plugin:window|is_maximized", json::object(), true},
        {"plugin:path|normalize", json{{"path", "/a//b/./c/../d/"}}, "/a/b/d/"},
        {"plugin:path|normalize", json{{"path", "../a/.."}}, ".."},
        {"plugin:path|join", json{{"paths", {"a", "", "../b", "c"}}}, "b/c"},
        {"plugin:path|resolve", json{{"paths", {"/x", "y", "/z", "w/.."}}}, "/z"},
        {"plugin:path|dirname", json{{"path", "/a/b/"}}, "/a"},
        {"plugin:path|dirname", json{{"path", "file"}}, "."},
        {"plugin:path|dirname", json{{"path", "/"}}, "/"},
        {"plugin:path|basename", json{{"path", "/a/photo.jpg"}, {"ext", ".jpg"}}, "photo"},
        {"plugin:path|extname", json{{"path", "/a/photo.tar.gz"}}, ".gz"},
        {"plugin:path|extname", json{{"path", "/a/.hidden"}}, ""},
        {"plugin:path|is_absolute", json{{"path", "a/b"}}, false},
    };
    // normalize drops empty and . segments and lets .. cancel the segment before it, keeping a
    // trailing slash and a leading .. of a relative path; join skips "" so "a", "../b", "c" gives
    // "b/c"; resolve restarts at each absolute entry, so "/z" then "w/.." gives "/z"; extname
    // takes the last dot, and a leading dot counts as no extension.
    for (const auto& c : cases) EXPECT_EQ(json_of(h.call("main", c.key, c.args)), c.answer) << c.key << " " << c.args;
    EXPECT_EQ(h.backend->window("main").drags, 1);
    // The error names the command without its plugin:path| prefix.
    EXPECT_EQ(error_of(h.call("main", "plugin:path|join", json{{"paths", "a"}})),
              "invalid args `paths` for command `join`: invalid type: string \"a\", expected a sequence");
  });
}

TEST(App, DataFolderFollowsTheXdgSetting) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    // The environment is process-wide, so HOME is saved here and restored below.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_DATA_HOME", "/data/xdg", 1);
    // An absolute XDG_DATA_HOME is used with the identifier appended; a relative one is ignored in
    // favour of HOME/.local/share.
    EXPECT_EQ(*app_data_folder(ctx), "/data/xdg/com.example.shelltest");
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(*app_data_folder(ctx), "/home/tester/.local/share/com.example.shelltest");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(*home_folder(ctx), "/home/tester");
    setenv("HOME", saved_home.c_str(), 1);
    auto args = program_arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform_app_test"), std::string::npos);
  });
}

}  // namespace
}  // namespace qv::platform::test
