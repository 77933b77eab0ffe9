#pragma once
// An application on the headless backend, driven from a test body that runs on the UI thread
// inside the event loop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace qv::platform::test {

using json = nlohmann::ordered_json;

struct Harness {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  AppBuilder builder;
  AppSettings settings{"com.example.shelltest", "Shell Test", "1.2.3", true, {}};

  Harness() { builder.set_admission(testing::admit_all()); }

  // Builds the app and runs body(ctx) on the UI thread once the loop has started.
  void run(std::function<void(const AppContext&)> body, RunEventCallback on_run_event = {}) {
    auto app = build_app(backend, std::move(builder), settings);
    ASSERT_TRUE(app.ok()) << app.error();
    AppContext ctx = app->context();
    backend->set_driver([&] { body(ctx); });
    run_event_loop(std::move(*app), std::move(on_run_event));
  }

  // Sends a command from the page of label and waits for its answer.
  PageReply call(const std::string& label, const std::string& key, CommandPayload payload = json::object()) {
    auto id = backend->send_command(label, key, std::move(payload));
    EXPECT_TRUE(backend->run_until([&] { return backend->reply(id).has_value(); })) << key << " got no reply";
    return backend->reply(id).value_or(PageReply{PageReply::Kind::Error, "", {}, "<no reply>"});
  }
};

inline std::string error_of(const PageReply& r) {
  return r.kind == PageReply::Kind::Error ? r.error : "<not an error: " + r.json_text + ">";
}
inline json json_of(const PageReply& r) {
  return r.kind == PageReply::Kind::Json ? json::parse(r.json_text) : json("<not json: " + r.error + ">");
}

// Runs a shell command; "<exit status>:<its standard output and error>".
inline std::string run_command(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ":" + out;
}

}  // namespace qv::platform::test
