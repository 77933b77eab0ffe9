// The updater facility as the application builds it, and the leaving clean-up a restart runs
// before the process ends, on the headless backend.
#include <thread>

#include "harness.h"
#include "platform/facilities/updater.h"

namespace qv::platform::test {
namespace {

struct ExitCounter : Plugin {
  std::string name() const override { return "exit-counter"; }
  void on_run_event(const AppContext&, const RunEvent& ev) override {
    if (ev.kind != RunEvent::Kind::Exit) return;
    ++exits;
    on_ui = ui == std::this_thread::get_id();
  }
  int exits = 0;
  bool on_ui = false;
  std::thread::id ui = std::this_thread::get_id();
};

// Settings the facility refuses make the build fail; an empty list of endpoints passes and
// makes every open fail.
TEST(UpdaterFacility, SettingsAreCheckedWhenTheAppIsBuilt) {
  struct Case {
    const char* what;
    nlohmann::json settings;
    bool builds;
  } cases[] = {
      {"one https endpoint", {{"endpoints", {"https://app.example/desktop/latest.json"}}, {"pubkey", "a2V5"}}, true},
      {"no endpoints", {{"endpoints", nlohmann::json::array()}, {"pubkey", "a2V5"}}, true},
      {"an http endpoint", {{"endpoints", {"http://app.example/latest.json"}}, {"pubkey", "a2V5"}}, false},
      {"an endpoint that is no URL", {{"endpoints", {"not a url"}}, {"pubkey", "a2V5"}}, false},
      {"endpoints not a list", {{"endpoints", "https://app.example/"}, {"pubkey", "a2V5"}}, false},
      {"no key", {{"endpoints", {"https://app.example/latest.json"}}}, false},
      {"a key that is no text", {{"endpoints", {"https://app.example/latest.json"}}, {"pubkey", 5}}, false},
  };
  for (const auto& c : cases) {
    AppBuilder b;
    b.set_admission(testing::admit_all());
    b.register_plugin(make_updater_plugin(c.settings));
    auto app = build_app(std::make_shared<HeadlessBackend>(), std::move(b), {"com.example.u", "U", "0.1.2", true, {}});
    EXPECT_EQ(app.ok(), c.builds) << c.what;
    if (!app.ok()) {
      EXPECT_TRUE(app.error().starts_with("the updater settings are invalid: ")) << app.error();
    } else if (c.settings["endpoints"].empty()) {
      auto u = open_updater(app->context());
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(update_error_text(Error{u.error()}), "Updater does not have any endpoints set.");
    } else {
      // This test program lies in no bundle.
      auto u = open_updater(app->context());
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error(), "Failed to determine updater package extract path.");
    }
  }
}

// Asked from another thread, the clean-up runs on the UI thread while the caller waits, once;
// the loop's own end does not deliver Exit again.
TEST(UpdaterFacility, LeavingCleanUpRunsOnceOnTheUiThread) {
  Harness h;
  auto counter = std::make_shared<ExitCounter>();
  h.builder.register_plugin(counter);
  int callback_exits = 0;
  h.run(
      [&](const AppContext& ctx) {
        std::atomic<bool> returned{false};
        std::thread task([&] {
          run_exit_cleanup(ctx);
          run_exit_cleanup(ctx);
          returned = true;
        });
        EXPECT_TRUE(h.backend->run_until([&] { return returned.load(); }));
        task.join();
        EXPECT_EQ(counter->exits, 1);
        EXPECT_TRUE(counter->on_ui);
      },
      [&](const AppContext&, const RunEvent& ev) { callback_exits += ev.kind == RunEvent::Kind::Exit; });
  EXPECT_EQ(counter->exits, 1);
  EXPECT_EQ(callback_exits, 1);
}

}  // namespace
}  // namespace qv::platform::test
