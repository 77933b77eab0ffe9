#pragma once
// Shared pieces of the desktop shell's tests: a private home, the compiled configuration, and
// an application on the headless backend driven from the test body on the UI thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../platform/temp_home.h"
#include "config/embedded_context.h"
#include "desktop/shell_parts.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"

namespace shelltest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using qv::platform::HeadlessBackend;
using qv::platform::PageReply;

inline const qv::config::EmbeddedContext& context() {
  static const qv::config::EmbeddedContext* c = [] {
    std::optional<qv::config::EmbeddedContext> out;
    qv::config::AssetTable assets;
    qv::config::build_embedded_context(out, assets);
    return new qv::config::EmbeddedContext(std::move(*out));
  }();
  return *c;
}

// A socket path of the running test's own (sockets stay below the 108-byte limit).
inline std::string test_socket_path(const std::string& name) {
  return (fs::path("/tmp") / ("qv_shell_" + std::to_string(getpid()) + "_" + name + ".sock")).string();
}

// The production facilities, their single-instance socket moved to the test's own path.
inline std::vector<std::shared_ptr<qv::platform::Plugin>> test_facilities(const std::string& name) {
  qv::desktop::FacilityOptions options;
  options.single_instance_socket = test_socket_path(name);
  return qv::desktop::make_facilities(context(), options);
}

// Builds the application from the builder and runs body on the UI thread once the loop has
// started (after the set-up hook).
inline void run_app(std::shared_ptr<HeadlessBackend> backend, qv::platform::AppBuilder builder,
                    const std::function<void(const qv::platform::AppContext&)>& body,
                    qv::platform::RunEventCallback on_run_event = {}) {
  auto app = qv::platform::build_app(backend, std::move(builder), qv::desktop::app_settings_for(context()));
  ASSERT_TRUE(app.ok()) << app.error();
  qv::platform::AppContext ctx = app->context();
  backend->set_driver([&] { body(ctx); });
  qv::platform::run_event_loop(std::move(*app), std::move(on_run_event));
}

// Sends a command from the page of label and waits for its answer.
inline PageReply call(HeadlessBackend& backend, const std::string& label, const std::string& key,
                      qv::platform::CommandPayload payload = json::object()) {
  auto id = backend.send_command(label, key, std::move(payload));
  EXPECT_TRUE(backend.run_until([&] { return backend.reply(id).has_value(); })) << key << " got no reply";
  return backend.reply(id).value_or(PageReply{PageReply::Kind::Error, "", {}, "<no reply>"});
}

inline std::string text_of(const PageReply& r) {
  return r.kind == PageReply::Kind::Error ? "error: " + r.error : r.json_text;
}

}  // namespace shelltest
