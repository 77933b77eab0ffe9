// Test host of the restart end-to-end test: the real updater facility and the update
// commands on the headless window shell, run from inside an application bundle. It checks for
// an update (or lets the update task install one at start-up) and then asks for the restart,
// as the page does; a facility of its own records the leaving clean-up.
//
// Environment: QV_TEST_ENDPOINT (the manifest URL), QV_TEST_PUBKEY (the public key setting),
// QV_TEST_CLEANUP_LOG (the clean-up record), QV_TEST_MODE ("check" or "startup").
// Lines on stdout: "CHECK <reply>", "INSTALLED", and "RESTART-REPLY <reply>" when the restart
// answered instead of ending the process (exit status 3 then).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "../unit/app_update/update_dispatch.h"
#include "app_update/update_task.h"
#include "platform/app.h"
#include "platform/events.h"
#include "platform/facilities/updater.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace pf = qv::platform;
namespace au = qv::app_update;

using uptest::dispatch_update_command;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Appends one line for every Exit run event it is given.
class CleanupRecorder final : public pf::Plugin {
 public:
  std::string name() const override { return "test-cleanup"; }
  void on_run_event(const pf::AppContext&, const pf::RunEvent& ev) override {
    if (ev.kind != pf::RunEvent::Kind::Exit) return;
    std::ofstream(env("QV_TEST_CLEANUP_LOG"), std::ios::app) << "exit\n";
  }
};

std::string reply_text(const pf::PageReply& r) {
  return r.kind == pf::PageReply::Kind::Error ? "error " + r.error : r.json_text;
}

}  // namespace

int main() {
  auto backend = std::make_shared<pf::HeadlessBackend>();
  pf::AppBuilder builder;
  nlohmann::json settings = {{"endpoints", {env("QV_TEST_ENDPOINT")}}, {"pubkey", env("QV_TEST_PUBKEY")}};
  builder.register_plugin(pf::make_updater_plugin(settings));
  builder.register_plugin(std::make_shared<CleanupRecorder>());
  builder.set_admission(pf::testing::admit_all());
  builder.set_page_command_handler(dispatch_update_command);
  auto app = pf::build_app(backend, std::move(builder), {"test.quorvane.restart", "Quorvane", "0.1.2", true, {}});
  if (!app) {
    std::printf("BUILD %s\n", app.error().c_str());
    return 2;
  }
  const pf::AppContext ctx = app->context();
  backend->set_driver([&] {
    backend->create_test_window("main", "https://app.quorvane.test/");
    pf::add_page_listener(ctx, "main", "app-update:ready", pf::EventTarget::any(), 1);
    auto call = [&](const char* command) {
      const auto id = backend->send_command("main", command, pf::CommandPayload(nlohmann::ordered_json::object()));
      backend->run_until([&] { return backend->reply(id).has_value(); }, std::chrono::seconds(60));
      return backend->reply(id);
    };
    if (env("QV_TEST_MODE") == "startup") {
      au::spawn_update_task(ctx);
      backend->run_until([&] { return !backend->window("main").scripts.empty(); }, std::chrono::seconds(60));
      std::printf("INSTALLED\n");
    } else {
      auto r = call("app_update_check");
      std::printf("CHECK %s\n", r ? reply_text(*r).c_str() : "none");
    }
    std::fflush(stdout);
    auto r = call("app_update_restart");
    std::printf("RESTART-REPLY %s\n", r ? reply_text(*r).c_str() : "none");
    std::fflush(stdout);
  });
  pf::run_event_loop(std::move(*app), {});
  return 3;
}
