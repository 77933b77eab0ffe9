#pragma once
// The folder commands as a page reaches them: one headless application per test program,
// with a scripted folder picker and the folder state in FOLDER_WATCH, HOME and the data
// folder under the test's temp folder. The test thread is the UI thread; commands run as
// tasks on the runtime's workers and the test drives the UI queue until their replies come.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "config/settings.h"
#include "folder_watch/commands.h"
#include "folder_watch/state.h"
#include "folder_watch/store.h"
#include "platform/app.h"
#include "platform/facilities/dialogs.h"
#include "platform/headless/headless_backend.h"
#include "platform/runtime.h"
#include "platform/testing/admit_all.h"
#include "support/files.h"

namespace fwtest {

namespace fs = std::filesystem;
namespace fw = qv::folder_watch;
namespace pf = qv::platform;
using json = nlohmann::ordered_json;

// The web application's page, as the caller check wants it.
inline std::string app_page(const std::string& path = "/home") {
  return "https://" + std::string(qv::config::APP_HOST) + path;
}

class CommandHarness {
 public:
  static CommandHarness& get() {
    static CommandHarness* h = new CommandHarness();  // lives as long as FOLDER_WATCH
    return *h;
  }

  // Sends the command from the page of window label and waits for its one reply.
  pf::PageReply call(const std::string& label, const std::string& key, json args = json::object()) {
    return wait(send(label, key, std::move(args)));
  }
  std::uint64_t send(const std::string& label, const std::string& key, json args = json::object()) {
    return backend->send_command(label, key, pf::CommandPayload(std::move(args)));
  }
  pf::PageReply wait(std::uint64_t id) {
    bool answered = backend->run_until([&] { return backend->reply(id).has_value(); });
    EXPECT_TRUE(answered) << "no reply to command " << id;
    if (!answered) return pf::PageReply{pf::PageReply::Kind::Error, {}, {}, "<no reply>"};
    EXPECT_EQ(backend->replies_to(id), 1);
    return *backend->reply(id);
  }

  // Runs the UI queue (the caller check asks it for the page's URL) until the picker has
  // been shown n times in all.
  void wait_for_picker(std::size_t n) {
    EXPECT_TRUE(backend->run_until([&] { return dialogs->requests().size() >= n; }));
  }

  // Back to no watches, no fingerprints, nothing pending, no store file, no picker open;
  // the main window on the web application's page.
  void reset() {
    {
      auto state = fw::lock_folder_watch();
      state->watches.clear();
      state->done_order.clear();
      state->done_set.clear();
      state->pending.clear();
      state->candidates.clear();
    }
    fw::rebuild_watcher();
    fs::remove_all(data);
    fw::PICKER_OPEN.store(false);
    backend->set_page_url("main", app_page());
    fs::remove_all(home);
    fs::create_directories(home / "Downloads");
  }

  fs::path store_file() const { return data / "test.quorvane.folders" / "folder-uploads.json"; }
  std::string store_text() const {
    std::ifstream in(store_file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fw::Stored stored() const {
    auto parsed = fw::parse_store(store_text());
    EXPECT_TRUE(parsed) << store_text();
    return parsed ? *parsed : fw::Stored{};
  }

  fs::path root, home, data;
  std::shared_ptr<pf::HeadlessBackend> backend;
  std::shared_ptr<pf::ScriptedDialogs> dialogs;
  pf::AppContext app;

 private:
  CommandHarness() {
    root = fs::path(::testing::TempDir()) / ("qv_fw_commands_" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The folder goes when the program ends; a forked child that ends leaves it to this process.
    static const pid_t owner = ::getpid();
    static const std::string made = root.string();
    std::atexit([] {
      std::error_code ignored;
      if (::getpid() == owner) fs::remove_all(made, ignored);
    });
    home = root / "home" / "ann";
    data = root / "data";
    fs::create_directories(home);
    fs::create_directories(data);
    home = fs::canonical(home);
    data = fs::canonical(data);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);

    backend = std::make_shared<pf::HeadlessBackend>();
    dialogs = std::make_shared<pf::ScriptedDialogs>();
    pf::AppBuilder builder;
    builder.register_plugin(pf::make_scripted_dialog_plugin(dialogs));
    builder.set_admission(pf::testing::admit_all());
    builder.set_page_command_handler([](pf::CommandRequest&& req) {
      using Entry = pf::Awaitable<void> (*)(pf::CommandRequest);
      static const std::map<std::string, Entry> entries = {
          {"folder_uploads_list", fw::run_folder_uploads_list},
          {"folder_uploads_add", fw::run_folder_uploads_add},
          {"folder_uploads_retarget", fw::run_folder_uploads_retarget},
          {"folder_uploads_remove", fw::run_folder_uploads_remove},
          {"folder_uploads_pending", fw::run_folder_uploads_pending},
          {"folder_uploads_read", fw::run_folder_uploads_read},
          {"folder_uploads_done", fw::run_folder_uploads_done},
      };
      auto it = entries.find(req.key);
      if (it == entries.end()) return false;
      pf::start_task(it->second(std::move(req)));
      return true;
    });
    pf::AppSettings settings;
    settings.bundle_identifier = "test.quorvane.folders";
    settings.product_name = "Quorvane";
    settings.version = "1.0.0";
    auto built = pf::build_app(backend, std::move(builder), settings);
    if (!built.ok()) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    app = built->context();
    backend->create_test_window("main", app_page());
    backend->create_test_window("other", app_page());
    fw::FOLDER_WATCH.set(std::make_unique<fw::FolderWatchState>(app));
    // The built App value may go: the context keeps the application alive.
  }
};

inline std::string json_text(const pf::PageReply& r) {
  EXPECT_EQ(r.kind, pf::PageReply::Kind::Json) << "error reply: " << r.error;
  return r.json_text;
}
inline std::string error_text(const pf::PageReply& r) {
  EXPECT_EQ(r.kind, pf::PageReply::Kind::Error) << "reply: " << r.json_text;
  return r.error;
}

// A pending upload put straight into the state (the poller's work), with the fingerprint of
// the file as it stands.
inline fw::PendingUpload make_pending(std::uint64_t id, const std::string& watch_id,
                                      const std::string& org, const fs::path& file,
                                      bool too_large = false) {
  fw::PendingUpload p;
  p.id = id;
  p.watchId = watch_id;
  p.orgId = org;
  p.folderId = "remote-" + watch_id;
  p.name = file.filename().string();
  p.mime = "image/jpeg";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  p.size = ec ? 0 : size;
  p.tooLarge = too_large;
  p.path = file.string();
  auto st = qv::file_status_nofollow(file);
  p.fingerprint = st.ok() ? fw::make_fingerprint(p.path, st->size, st->modified_ms()) : "none";
  return p;
}

}  // namespace fwtest
