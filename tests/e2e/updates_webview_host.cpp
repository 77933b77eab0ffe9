// Test host of the end-to-end test of an install under a running application: the real
// updater facility, the update task and the update commands on the GTK backend with the real
// web view, run from inside an application bundle that holds the page channel's extension.
//
// A first window ("first") opens https://app.quorvane.test/?pass=1; its page asks app_version
// (which only "main" may ask: the running application answers "not allowed") and reports.
// Then the update task's start-up pass installs the update over the bundle; once the update
// waits in the slot, the window "main" opens ?pass=2 in a new web view, which WebKit gives a
// new web process, started after the install; its page asks app_version in the same way and
// then app_update_restart.
//
// Environment: QV_TEST_ENDPOINT (the manifest URL), QV_TEST_PUBKEY (the public key setting).
// Lines on stdout: "REPORT <json>" for each report of a page, with the pids of the web
// processes this process runs at that moment added under "processes"; "INSTALLED" when the
// update is installed. The process ends when it restarts, or when its stdin closes (status 3).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../unit/app_update/update_dispatch.h"
#include "app_update/ready_update.h"
#include "app_update/update_task.h"
#include "platform/app.h"
#include "platform/app_context.h"
#include "platform/bridge.h"
#include "platform/facilities/updater.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/runtime.h"
#include "platform/testing/admit_all.h"

namespace pf = qv::platform;
namespace au = qv::app_update;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* ORIGIN = "https://app.quorvane.test/";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The pids of the web processes this process started.
json web_processes() {
  json pids = json::array();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    long ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
    }
    if (ppid == ::getpid() && name.rfind("WebKitWebProces", 0) == 0)
      pids.push_back(std::stol(entry.path().filename().string()));
  }
  return pids;
}

pf::WindowSettings window_settings(const std::string& title) {
  pf::WindowSettings ws;
  ws.title = title;
  ws.width = 800;
  ws.height = 600;
  ws.visible = true;
  return ws;
}

pf::Awaitable<void> open_main_once_installed(pf::AppContext ctx) {
  for (int i = 0; i < 1200 && !au::READY_UPDATE.holds_value(); ++i)
    co_await pf::pause_task(std::chrono::milliseconds(100));
  if (!au::READY_UPDATE.holds_value()) {
    print_line("NOT INSTALLED");
    co_return;
  }
  print_line("INSTALLED");
  auto w = pf::create_window_with_page(ctx, "main", std::string(ORIGIN) + "?pass=2", window_settings("main"),
                                       pf::PageOptions{});
  if (!w) print_line("WINDOW main failed: " + w.error());
}

// The pages' reports, which drive the test's steps.
void on_report(const pf::AppContext& ctx, const json& results) {
  json line = results;
  line["processes"] = web_processes();
  print_line("REPORT " + line.dump());
  if (results.value("pass", "") == "1") {
    au::spawn_update_task(ctx);
    pf::start_task(open_main_once_installed(ctx));
  } else if (results.value("pass", "") == "2") {
    if (auto main = pf::find_window(ctx, "main"))
      (void)pf::run_page_script(*main, "window.__SHELL__.core.invoke('app_update_restart', {})");
  }
}

bool handle(pf::CommandRequest&& req) {
  if (req.command_name() == "report") {
    auto results = pf::read_json_arg(req, "results");
    if (!results) return pf::reply_to_page(req.reply, qv::Error{results.error()}), true;
    on_report(req.app, *results);
    pf::reply_to_page(req.reply, json(nullptr));
    return true;
  }
  return uptest::dispatch_update_command(std::move(req));
}

}  // namespace

int main() {
  pf::AppBuilder builder;
  nlohmann::json settings = {{"endpoints", {env("QV_TEST_ENDPOINT")}}, {"pubkey", env("QV_TEST_PUBKEY")}};
  builder.register_plugin(pf::make_updater_plugin(settings));
  builder.set_admission(pf::testing::admit_all());
  builder.set_page_command_handler(handle);
  builder.set_setup_hook([](pf::AppContext ctx) -> qv::Result<void> {
    auto w = pf::create_window_with_page(ctx, "first", std::string(ORIGIN) + "?pass=1", window_settings("first"),
                                         pf::PageOptions{});
    if (!w) return qv::Error{w.error()};
    // Quit when the test closes our stdin. Read without stdio: a thread blocked inside a
    // stdio read holds that stream's lock, which the restart's flush of every stream waits for.
    auto t = pf::start_thread(std::string("stdin-watch"), 0, [ctx] {
      char buf[256];
      while (true) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      pf::exit_app(ctx, 3);
    });
    if (!t) return qv::Error{t.error()};
    return {};
  });
  pf::AppSettings app_settings;
  app_settings.bundle_identifier = "test.quorvane.webview";
  app_settings.product_name = "Quorvane";
  app_settings.version = "0.1.2";
  auto app = pf::build_app(pf::make_gtk_backend(), std::move(builder), app_settings);
  if (!app) {
    print_line("BUILD " + app.error());
    return 2;
  }
  return pf::run_event_loop(std::move(*app), nullptr);
}
