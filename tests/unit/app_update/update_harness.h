#pragma once
// The update commands and the update task as the page and the start-up reach them: a headless
// application with the real updater facility, pointed at the https update server on this
// program's loopback and at a real bundle in a temporary folder, running 0.1.2. The test
// thread is the UI thread; commands run as tasks on the runtime's workers and the test drives
// the UI queue until their replies come.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../platform/updater_origin.h"
#include "update_dispatch.h"
#include "app_update/commands.h"
#include "app_update/ready_update.h"
#include "app_update/update_task.h"
#include "platform/app.h"
#include "platform/events.h"
#include "platform/facilities/updater.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace uptest {

namespace pf = qv::platform;
namespace au = qv::app_update;
using ojson = nlohmann::ordered_json;

// How long a test waits for what the runtime does meanwhile: generous, for a loaded machine
// and the thread-sanitizer build.
inline constexpr std::chrono::seconds WAIT{60};

inline constexpr const char* MANIFEST_PATH = "/desktop/latest.json";
inline const std::string MANIFEST_URL = std::string(ORIGIN) + MANIFEST_PATH;

struct HarnessOptions {
  std::vector<std::string> endpoints = {MANIFEST_URL};
  // The running executable lies in the test's bundle (false: in no bundle at all).
  bool in_bundle = true;
  // The bounds on every request: roomy, for a loaded machine; short where a test needs them.
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds stall_timeout{20};
  // Runs in every install after the old bundle was moved aside.
  std::function<void()> before_move_in = nullptr;
};

class UpdateHarness {
 public:
  explicit UpdateHarness(HarnessOptions o = {}) {
    origin().clear();
    (void)au::READY_UPDATE.take();
    bundle = make_bundle(tmp / "Applications", "old");

    pf::UpdaterOptions options;
    options.connect_timeout = o.connect_timeout;
    options.stall_timeout = o.stall_timeout;
    options.executable = o.in_bundle ? bundle / "Contents" / "MacOS" / "quorvane-desktop"
                                     : fs::path("/usr/lib/quorvane/quorvane-desktop");
    options.before_move_in = o.before_move_in;
    nlohmann::json settings = {{"endpoints", o.endpoints}, {"pubkey", signer.public_key()}};
    pf::AppBuilder builder;
    builder.register_plugin(pf::make_updater_plugin(settings, options));
    builder.set_admission(pf::testing::admit_all());
    builder.set_page_command_handler(dispatch_update_command);
    pf::AppSettings s;
    s.bundle_identifier = "test.quorvane.updates";
    s.product_name = "Quorvane";
    s.version = "0.1.2";
    auto built = pf::build_app(backend, std::move(builder), s);
    if (!built.ok()) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    app = built->context();
    backend->create_test_window("main", std::string(ORIGIN) + "/home");
    backend->create_test_window("other", std::string(ORIGIN) + "/home");
    // The page of "main" listens for the event, as the web application does.
    pf::add_page_listener(app, "main", au::APP_UPDATE_READY_EVENT, pf::EventTarget::any(), 7);
  }

  // ---- the page ----
  std::uint64_t send(const std::string& label, const std::string& key) {
    return backend->send_command(label, key, pf::CommandPayload(ojson::object()));
  }
  pf::PageReply wait(std::uint64_t id, std::chrono::seconds timeout = WAIT) {
    const bool answered = backend->run_until([&] { return backend->reply(id).has_value(); }, timeout);
    EXPECT_TRUE(answered) << "no reply to command " << id;
    if (!answered) return pf::PageReply{pf::PageReply::Kind::Error, {}, {}, "<no reply>"};
    EXPECT_EQ(backend->replies_to(id), 1);
    return *backend->reply(id);
  }
  pf::PageReply call(const std::string& label, const std::string& key) { return wait(send(label, key)); }
  // Events "app-update:ready" that reached the page of "main" so far.
  int events() {
    backend->run_pending();
    int n = 0;
    for (const auto& s : backend->window("main").scripts)
      if (s.find(au::APP_UPDATE_READY_EVENT) != std::string::npos) ++n;
    return n;
  }
  std::string marker() const { return read_file(bundle / "Contents" / "Resources" / "marker.txt"); }

  // ---- the update server ----
  struct Release {
    std::string version = "0.1.3";
    // The trusted comment's version field; empty = none.
    std::optional<std::string> signed_version = std::nullopt;
    bool legacy = false;
    // Platform keys the package is listed under; empty = the top-level "url" and "signature".
    std::vector<std::string> platforms = {"darwin-x86_64-app"};
    const Signer* signed_by = nullptr;  // another key; none = the configured one
    std::string marker = "new";
  };
  // Publishes a manifest and its signed package; gives the package's path on the server.
  std::string publish(const Release& r) {
    const std::string package_path = "/pkg/" + r.marker + "-" + r.version + ".tar.gz";
    const fs::path file = origin().www() / package_path.substr(1);
    write_file(file, make_package(tmp.path(), r.marker));
    const std::string comment =
        "timestamp:1700000000" + (r.signed_version ? "\tversion:" + *r.signed_version : std::string());
    const std::string signature = (r.signed_by ? *r.signed_by : signer).sign(file, comment, r.legacy);
    ojson m = {{"version", r.version}, {"notes", "notes"}, {"pub_date", "2026-12-01T10:00:00Z"}};
    const ojson package = {{"url", std::string(ORIGIN) + package_path}, {"signature", signature}};
    if (r.platforms.empty()) {
      m["url"] = package["url"];
      m["signature"] = package["signature"];
    } else {
      m["platforms"] = ojson::object();
      for (const auto& key : r.platforms) m["platforms"][key] = package;
    }
    origin().put(std::string(MANIFEST_PATH).substr(1), m.dump());
    return package_path;
  }

  TempFolder tmp;
  Signer signer{tmp / "keys"};
  fs::path bundle;
  std::shared_ptr<pf::HeadlessBackend> backend = std::make_shared<pf::HeadlessBackend>();
  pf::AppContext app;
};

inline std::string json_text(const pf::PageReply& r) {
  EXPECT_EQ(r.kind, pf::PageReply::Kind::Json) << "error reply: " << r.error;
  return r.json_text;
}
inline std::string error_text(const pf::PageReply& r) {
  EXPECT_EQ(r.kind, pf::PageReply::Kind::Error) << "reply: " << r.json_text;
  return r.error;
}

}  // namespace uptest
