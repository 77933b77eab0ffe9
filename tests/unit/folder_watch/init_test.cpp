// The start-up of the folder uploads in a real (headless) application, in real time: the
// store file is loaded, folders are watched, the catch-up scan and the poller run, and the
// page of the main window hears "folder-uploads:ready". The state is process-wide and can be
// started once, so this is one test walking through the whole start; the store files that
// start-up must ignore are each loaded by a process of their own.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "page_events.h"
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
    ASSERT_TRUE(listen_for_ready(*backend, "main"));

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

// ---- store files that start-up ignores ----

// What the start-up helper printed (the loaded state as store text, and the answer of a
// save when it was asked for one), what it said on standard error, and how it ended.
struct StartUpRun {
  int exit_status = -1;
  std::string state;
  std::string said;
};

const fs::path START_UP_HELPER = fs::path(QV_FOLDER_WATCH_HELPER_DIR) / "folder_watch_start_up";

// A copy of the start-up helper that another user can run: the build folder lies inside the
// checkout, which may be closed to other users (a clone in a 0700 folder).
fs::path helper_for_others() {
  const fs::path bin = fresh_folder("bin");
  const fs::path copy = bin / START_UP_HELPER.filename();
  fs::copy_file(START_UP_HELPER, copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  open_to_others(bin);
  return copy;
}

// Runs the start-up helper in a process of its own with the data folder under `data`; as the
// unprivileged user "nobody" when asked (exit status 77 when the switch is refused, 127 when
// the helper cannot be started).
StartUpRun run_start_up(const fs::path& data, bool as_nobody = false,
                        const fs::path& helper_path = START_UP_HELPER, bool save = false) {
  const std::string helper = helper_path.string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
  }
  env.push_back("XDG_DATA_HOME=" + data.string());
  std::vector<char*> envp;
  for (auto& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  char save_arg[] = "save";
  char* argv[] = {const_cast<char*>(helper.c_str()), save ? save_arg : nullptr, nullptr};

  StartUpRun run;
  int out[2], err[2];
  if (::pipe(out) != 0) return run;
  if (::pipe(err) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    constexpr gid_t NOBODY = 65534;
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
      ::_exit(77);
    }
    ::execve(helper.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Standard error is read on a thread of its own, so that neither pipe can fill up and
  // stop the helper while the other is read.
  std::thread said([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) run.said.append(buf, static_cast<std::size_t>(n));
  });
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.state.append(buf, static_cast<std::size_t>(n));
  said.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

// The store path and its folder as they stand: bytes, modification time, the folder's entries.
struct StoreSnapshot {
  bool exists = false;
  std::string bytes;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool folder_exists = false;
  std::set<std::string> folder_entries;
  bool operator==(const StoreSnapshot&) const = default;
};

StoreSnapshot snapshot(const fs::path& store) {
  StoreSnapshot snap;
  struct stat st{};
  if (::lstat(store.c_str(), &st) == 0) {
    snap.exists = true;
    if (S_ISREG(st.st_mode)) snap.bytes = read_text(store);
    snap.mtime_sec = st.st_mtim.tv_sec;
    snap.mtime_nsec = st.st_mtim.tv_nsec;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store.parent_path(), ec)) {
    snap.folder_entries.insert(entry.path().filename().string());
  }
  snap.folder_exists = !ec;
  return snap;
}

class StartUpLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    data = fresh_folder("data");
    store = data / "com.example.fwstart" / "folder-uploads.json";
    const fs::path photos = fresh_folder("photos");
    write_file(photos / "recent.jpg", "recent photo");
    valid = fw::store_text({make_watch("w1", photos, "org")}, {"a.jpg|1|2"});
  }
  // Writes the store text with an old modification time, so that a rewrite would show.
  void put_store(const std::string& text) {
    fs::create_directories(store.parent_path());
    write_file(store, text);
    set_mtime_ms(store, 1'600'000'000'123);
  }

  fs::path data, store;
  std::string valid;
  const std::string empty_state = fw::store_text({}, {});
};

// Saves of an earlier version that were killed left temporary files of random names, which no
// later save would replace: they go at start. The one of the fixed name stays until the next
// save replaces it; the store itself is not touched.
TEST_F(StartUpLoad, LeftoverTemporaryFilesOfTheEarlierNamingGoAtStart) {
  put_store(valid);
  const fs::path folder = store.parent_path();
  write_file(folder / "folder-uploads.Ab12Cd.json.tmp", "{");
  write_file(folder / "folder-uploads.x9Y8z7.json.tmp", valid);
  write_file(folder / "folder-uploads.json.tmp", "{");
  write_file(folder / "Cookies", "the web view's own");
  StoreSnapshot before = snapshot(store);
  const StartUpRun run = run_start_up(data);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.state, valid);
  before.folder_entries = {"Cookies", "folder-uploads.json", "folder-uploads.json.tmp"};
  EXPECT_TRUE(snapshot(store) == before);
}

TEST_F(StartUpLoad, AMissingOrDamagedStoreGivesTheEmptyStateAndStaysAsItWas) {
  // The helper does load a good store through the data folder.
  put_store(valid);
  EXPECT_EQ(run_start_up(data).state, valid);

  const std::string watch = R"({"id":"w1","path":"/p","orgId":"o","workspaceName":"W","since":1})";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing, folder and all", [&] { fs::remove_all(store.parent_path()); }},
      {"missing", [&] { fs::create_directories(store.parent_path()); }},
      {"empty", [&] { put_store(""); }},
      {"blank", [&] { put_store(" \n\t\r"); }},
      {"not JSON", [&] { put_store("watches: none"); }},
      {"text after the value", [&] { put_store(valid + "x"); }},
      {"a byte-order mark", [&] { put_store("\xEF\xBB\xBF" + valid); }},
      {"done not an array", [&] { put_store(R"({"watches":[)" + watch + R"(],"done":{}})"); }},
      {"watches twice", [&] { put_store(R"({"watches":[],"watches":[],"done":[]})"); }},
      {"a negative since", [&] { put_store(R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"W","since":-1}],"done":[]})"); }},
      {"an array of one", [&] { put_store("[[]]"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(store.parent_path());
    c.make();
    const StoreSnapshot before = snapshot(store);
    const StartUpRun run = run_start_up(data);
    EXPECT_EQ(run.exit_status, 0) << c.what;
    EXPECT_EQ(run.state, empty_state) << c.what;
    EXPECT_EQ(run.said, "") << c.what;
    EXPECT_TRUE(snapshot(store) == before) << c.what << ": the store or its folder changed";
  }

  // A damaged store is replaced by the next save, which is no error.
  put_store("watches: none");
  const StartUpRun saving = run_start_up(data, false, START_UP_HELPER, true);
  EXPECT_EQ(saving.state, empty_state + "\nsave: saved");
  const auto saved = fw::parse_store(read_text(store));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->watches.size(), 1u);
}

// A store file that exists but cannot be read is the user's data: the state starts empty, one
// line on standard error names the file and the error, and a save answers that the store
// cannot be read and writes nothing over it.
TEST_F(StartUpLoad, AStoreThatCannotBeReadIsSaidAndNeverWrittenOver) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  };
  const Case cases[] = {
      {"a folder in its place",
       [&] {
         fs::create_directories(store);
         set_mtime_ms(store, 1'600'000'000'123);
       },
       "Is a directory (os error 21)"},
      {"a dangling link in its place",
       [&] {
         fs::create_directories(store.parent_path());
         fs::create_symlink(data / "unmounted" / "folder-uploads.json", store);
       },
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(store.parent_path());
    c.make();
    const StoreSnapshot before = snapshot(store);
    const StartUpRun run = run_start_up(data, false, START_UP_HELPER, true);
    EXPECT_EQ(run.exit_status, 0) << c.what;
    EXPECT_EQ(run.state, empty_state + "\nsave: " + std::string(fw::STORE_UNREADABLE)) << c.what;
    EXPECT_EQ(run.said, "[folder-uploads] " + store.string() + " cannot be read (" + c.error +
                            "); it is left as it is and nothing is saved to it until the next start\n")
        << c.what;
    EXPECT_TRUE(snapshot(store) == before) << c.what << ": the store or its folder changed";
  }
}

TEST_F(StartUpLoad, AnUnreadableStoreGivesTheEmptyStateAndStaysAsItWas) {
  put_store(valid);
  fs::permissions(store, fs::perms::none);
  // Root reads every file: the helper then runs as an unprivileged user, from a copy that user
  // can reach, through folders it may pass, so that only the store's own mode stops the read.
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody) open_to_others(store.parent_path());
  const StoreSnapshot before = snapshot(store);
  const StartUpRun run =
      run_start_up(data, as_nobody, as_nobody ? helper_for_others() : START_UP_HELPER, /*save=*/true);
  if (run.exit_status == 77) GTEST_SKIP() << "cannot run the helper as an unprivileged user";
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.state, empty_state + "\nsave: " + std::string(fw::STORE_UNREADABLE));
  EXPECT_EQ(run.said, "[folder-uploads] " + store.string() +
                          " cannot be read (Permission denied (os error 13)); it is left as it is and nothing is "
                          "saved to it until the next start\n");
  EXPECT_TRUE(snapshot(store) == before);
  EXPECT_EQ(fs::status(store).permissions(), fs::perms::none);
}

}  // namespace
