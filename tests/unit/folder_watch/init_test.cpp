// The start-up of the folder uploads in a real (headless) application, in real time: the
// store file is loaded, folders are watched, the catch-up scan and the poller run, and the
// page of the main window hears "folder-uploads:ready". The state is process-wide and can be
// started once, so this is one test walking through the whole start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "folder_watch/init.h"
#include "folder_watch/store.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace {

using namespace std::chrono_literals;
using namespace fwtest;
namespace qp = qv::platform;

std::string read_text(const fs::path& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

int ready_events(const qp::HeadlessBackend::Window& w) {
  int n = 0;
  for (const auto& script : w.scripts) {
    if (script.find("\"folder-uploads:ready\"") != std::string::npos &&
        script.find("\"payload\":null") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST(InitFolderUploads, LoadsWatchesScansAndPolls) {
  const fs::path data = fresh_folder("data");
  const fs::path photos = fresh_folder("photos");
  const fs::path missing = photos.parent_path() / "missing";
  ASSERT_EQ(::setenv("XDG_DATA_HOME", data.c_str(), 1), 0);
  const fs::path store_dir = data / "com.example.fwtest";
  fs::create_directories(store_dir);

  const std::uint64_t now = real_now_ms();
  write_file(photos / "recent.jpg", "recent photo");
  write_file(photos / "uploaded.jpg", "uploaded before");
  set_mtime_ms(photos / "uploaded.jpg", now - DAY_MS);
  write_file(photos / "notes.txt", "not media");
  const std::string uploaded_fp = (photos / "uploaded.jpg").string() + "|15|" + std::to_string(now - DAY_MS);
  const std::vector<fw::Watch> watches = {
      make_watch("w1", missing, "org"),
      make_watch("w2", photos, "org", now - 30 * DAY_MS),
  };
  const std::deque<std::string> done = {"twice", uploaded_fp, "twice"};
  const std::string stored_text = fw::store_text(watches, done) + "\n";
  write_file(store_dir / "folder-uploads.json", stored_text);

  auto backend = std::make_shared<qp::HeadlessBackend>();
  qp::AppBuilder builder;
  builder.set_admission(qp::testing::admit_all());
  std::string stderr_text;
  std::chrono::steady_clock::time_point started;
  builder.set_setup_hook([&](qp::AppContext ctx) -> qv::Result<void> {
    testing::internal::CaptureStderr();
    started = std::chrono::steady_clock::now();
    fw::init_folder_uploads(ctx);
    stderr_text = testing::internal::GetCapturedStderr();
    return {};
  });
  qp::AppSettings settings;
  settings.bundle_identifier = "com.example.fwtest";
  settings.product_name = "Test";
  settings.version = "1.0";
  auto app = qp::build_app(backend, std::move(builder), std::move(settings));
  ASSERT_TRUE(app.ok()) << app.error();
  const qp::AppContext ctx = app->context();

  backend->set_driver([&] {
    EXPECT_EQ(stderr_text, "[folder-uploads] cannot watch " + missing.string() +
                               ": No such file or directory (os error 2)\n");
    {
      auto state = fw::lock_folder_watch();
      EXPECT_EQ(state->watches, watches);
      EXPECT_EQ(state->done_order, done);
      EXPECT_EQ(state->done_set, (std::unordered_set<std::string>{"twice", uploaded_fp}));
      EXPECT_TRUE(state->pending.empty());
      EXPECT_EQ(state->next_id, 1u);
      EXPECT_NE(state->watcher, nullptr);
      // The scan took the two recent photos; the text file is no media.
      EXPECT_EQ(state->candidates.size(), 2u);
      EXPECT_TRUE(state->candidates.contains((photos / "recent.jpg").string()));
      EXPECT_TRUE(state->candidates.contains((photos / "uploaded.jpg").string()));
    }
    // A second start changes nothing and starts nothing.
    const fw::FolderWatcher* watcher = fw::lock_folder_watch()->watcher.get();
    testing::internal::CaptureStderr();
    fw::init_folder_uploads(ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fw::lock_folder_watch()->watcher.get(), watcher);

    backend->create_test_window("main", "https://app.example/");
    auto listen = backend->send_command(
        "main", "plugin:event|listen",
        nlohmann::ordered_json{{"event", "folder-uploads:ready"}, {"handler", 7}, {"target", {{"kind", "Any"}}}});
    ASSERT_TRUE(backend->run_until([&] { return backend->reply(listen).has_value(); }));

    // The recent photo becomes pending after at least 3 s of standing still; the uploaded
    // one is dropped by its fingerprint.
    auto pending_count = [] { return fw::lock_folder_watch()->pending.size(); };
    ASSERT_TRUE(backend->run_until([&] { return pending_count() == 1; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    {
      auto state = fw::lock_folder_watch();
      const auto& p = state->pending.begin()->second;
      EXPECT_EQ(p.id, 1u);
      EXPECT_EQ(p.name, "recent.jpg");
      EXPECT_EQ(p.watchId, "w2");
      EXPECT_TRUE(state->candidates.empty());
    }
    EXPECT_TRUE(backend->run_until([&] { return ready_events(backend->window("main")) == 1; }));

    // A photo written now arrives through the watcher and the poller.
    write_file(photos / "live.png", "live");
    ASSERT_TRUE(backend->run_until([&] { return pending_count() == 2; }, 15s));
    EXPECT_TRUE(backend->run_until([&] { return ready_events(backend->window("main")) == 2; }));

    // Nothing was written at start-up.
    EXPECT_EQ(read_text(store_dir / "folder-uploads.json"), stored_text);
  });
  qp::run_event_loop(std::move(*app), {});
}

}  // namespace
