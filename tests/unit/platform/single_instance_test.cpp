// The single-instance facility with real local sockets: the socket's folder, the message
// format, the first instance's owner-only listener and its callback, what a launch does with
// each kind of file at the socket path (a stale socket taken over, a live one handed over to,
// links, plain files and other users' files left alone), the listener's limits on what one
// connection may hold, and the other user on either end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "harness.h"
#include "platform/events.h"
#include "platform/facilities/deep_link.h"
#include "platform/facilities/single_instance.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;
namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

std::string socket_path(const std::string& name) {
  return "/tmp/qv_si_" + std::to_string(getpid()) + "_" + name + ".sock";
}

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return addr;
}

// Connects and writes bytes; false when the connection is refused or fails.
bool send_to(const std::string& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address(path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

struct Launches {
  std::mutex m;
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  std::atomic<bool> on_ui_thread{false};
  std::size_t count() {
    std::lock_guard lk(m);
    return seen.size();
  }
};

void run_first_instance(const std::string& path, Launches& launches,
                        const std::function<void(Harness&, const AppContext&)>& body) {
  // The callback runs on a worker and may still be running when the application has ended;
  // it reaches `launches` through a sink that is detached before this returns, so a late
  // hand-over never touches the caller's record once it is gone.
  struct Sink {
    std::mutex m;
    Launches* launches = nullptr;
  };
  auto sink = std::make_shared<Sink>();
  sink->launches = &launches;
  Harness h;
  h.builder.register_plugin(make_single_instance_plugin(
      {path, [sink, backend = h.backend](const AppContext&, std::vector<std::string> args, std::string cwd) {
         const bool on_ui = backend->is_ui_thread();
         std::lock_guard sink_lock(sink->m);
         if (!sink->launches) return;
         Launches& launches = *sink->launches;
         if (on_ui) launches.on_ui_thread = true;
         std::lock_guard lk(launches.m);
         launches.seen.emplace_back(std::move(args), std::move(cwd));
       }}));
  h.builder.register_plugin(make_deep_link_plugin({"quorvane", "t.desktop", "T", false, {}}));
  h.run([&](const AppContext& ctx) { body(h, ctx); });
  std::lock_guard sink_lock(sink->m);
  sink->launches = nullptr;
}

// Sets an environment variable (or unsets it, for nothing) until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SingleInstance, SocketLivesInTheUsersRuntimeFolderWhenThereIsOne) {
  EXPECT_EQ(single_instance_socket_name("app.quorvane.desktop"), "app_quorvane_desktop_si.sock");
  EXPECT_EQ(single_instance_socket_name("com.my-app.x-y"), "com_my_app_x_y_si.sock");

  const fs::path base = "/tmp/qv_si_rt_" + std::to_string(getpid());
  fs::create_directories(base);
  auto folder = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(base / name);
    fs::permissions(base / name, mode);
    return (base / name).string();
  };
  const std::string mine = folder("mine", fs::perms::owner_all);
  fs::create_directory_symlink(mine, base / "link");
  std::ofstream(base / "file") << "x";
  const std::string open = folder("open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
  const std::string group = folder("group", fs::perms::owner_all | fs::perms::group_exec);
  const std::string theirs = folder("theirs", fs::perms::owner_all);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
  }
  // A socket address holds 107 bytes of path and its end: with the socket's name inside, one
  // folder leaves no room for the end, the other just enough.
  const std::string name = "app_quorvane_desktop_si.sock";
  auto named = [&](std::size_t total, char c) { return std::string(total - base.string().size() - 2 - name.size(), c); };
  const std::string too_long = folder(named(108, 'l'), fs::perms::owner_all);
  const std::string longest = folder(named(107, 'm'), fs::perms::owner_all);
  ASSERT_EQ((too_long + "/" + name).size(), 108u);

  const std::string tmp = "/tmp/" + name;
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string path;
    bool needs_root = false;
  } cases[] = {
      {"unset", std::nullopt, tmp},
      {"empty", "", tmp},
      {"relative", "run/user/0", tmp},
      {"missing folder", (base / "missing").string(), tmp},
      {"plain file", (base / "file").string(), tmp},
      {"others may enter", open, tmp},
      {"the group may enter", group, tmp},
      {"another user's folder", theirs, tmp, true},
      {"too long for a socket address", too_long, tmp},
      {"the longest that fits", longest, longest + "/" + name},
      {"this user's 0700 folder", mine, mine + "/" + name},
      {"with a trailing slash", mine + "//", mine + "/" + name},
      {"a link to it", (base / "link").string(), (base / "link").string() + "/" + name},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    ScopedEnv env("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(single_instance_socket_path("app.quorvane.desktop"), c.path) << c.what;
  }
  fs::remove_all(base);
}

TEST(SingleInstance, MessageFormat) {
  SecondLaunchMessage m{"/home/ann", {"/opt/app", "--autostart", "quorvane://w/a"}};
  std::string bytes = encode_second_launch(m);
  EXPECT_EQ(bytes, std::string("/home/ann\0\0/opt/app\0--autostart\0quorvane://w/a", 46));
  EXPECT_EQ(decode_second_launch(bytes), m);
  // An unknown folder is empty; an empty argument between others survives.
  SecondLaunchMessage empty{"", {"/opt/app", "", "x"}};
  EXPECT_EQ(encode_second_launch(empty), std::string("\0\0/opt/app\0\0x", 13));
  EXPECT_EQ(decode_second_launch(encode_second_launch(empty)), empty);

  struct Decoded {
    std::string bytes;
    SecondLaunchMessage message;
  } decoded[] = {
      // Without the pair of zero bytes everything is the folder.
      {"/only", {"/only", {}}},
      {"", {"", {}}},
      // Nothing after the pair: no argument at all, not one empty one.
      {std::string("/w\0\0", 4), {"/w", {}}},
      {std::string("\0\0", 2), {"", {}}},
      // The first pair ends the folder; zero bytes after it split arguments.
      {std::string("/w\0\0\0", 5), {"/w", {"", ""}}},
      {std::string("/w\0\0a\0", 6), {"/w", {"a", ""}}},
      {std::string("/w\0\0a\0\0b", 8), {"/w", {"a", "", "b"}}},
      {std::string("/w\0x\0\0a", 7), {std::string("/w\0x", 4), {"a"}}},
  };
  for (const auto& d : decoded)
    EXPECT_EQ(decode_second_launch(d.bytes), d.message) << ::testing::PrintToString(d.bytes);

  // This process's own message: its folder and its arguments.
  auto own = current_second_launch_message();
  EXPECT_EQ(own.cwd, fs::current_path().string());
  EXPECT_EQ(own.args, program_arguments());
}

TEST(SingleInstance, FirstInstanceListensOwnerOnlyAndHandsLaunchesOn) {
  std::string path = socket_path("first");
  Launches launches;
  run_first_instance(path, launches, [&](Harness& h, const AppContext& ctx) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    std::vector<std::string> links;
    listen_app_event(ctx, DEEP_LINK_EVENT, [&](const std::string& payload) { links.push_back(payload); });
    ASSERT_TRUE(send_to(path, encode_second_launch({"/work", {"/opt/app", "quorvane://workspace/abc", "-x"}})));
    ASSERT_TRUE(send_to(path, encode_second_launch({"", {"/opt/app"}})));
    ASSERT_TRUE(h.backend->run_until([&] { return launches.count() == 2 && links.size() == 1; }));
    std::lock_guard lk(launches.m);
    EXPECT_THAT(launches.seen,
                ::testing::UnorderedElementsAre(
                    std::pair{std::vector<std::string>{"/opt/app", "quorvane://workspace/abc", "-x"}, std::string("/work")},
                    std::pair{std::vector<std::string>{"/opt/app"}, std::string()}));
    EXPECT_FALSE(launches.on_ui_thread);
    EXPECT_EQ(links, std::vector<std::string>{R"(["quorvane://workspace/abc"])"});
  });
  // The exit run event removed the file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(SingleInstance, StaleSocketFileIsTakenOver) {
  std::string path = socket_path("stale");
  // A socket bound and never listened on: what a crashed instance leaves (connect is refused).
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address(path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  Launches launches;
  run_first_instance(path, launches, [&](Harness& h, const AppContext&) {
    ASSERT_TRUE(send_to(path, encode_second_launch({"/", {"/opt/app"}})));
    EXPECT_TRUE(h.backend->run_until([&] { return launches.count() == 1; }));
  });
}

TEST(SingleInstance, ExitLeavesAFileThatIsNotItsOwn) {
  std::string path = socket_path("replaced");
  Launches launches;
  run_first_instance(path, launches, [&](Harness&, const AppContext&) {
    fs::remove(path);
    std::ofstream(path) << "someone else's";
  });
  EXPECT_TRUE(fs::exists(path));
  fs::remove(path);
}

// A listener of this user that reads one connection and tells what it got through a pipe.
struct TestListener {
  explicit TestListener(const std::string& p) : path(p) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) std::abort();
    reader = std::thread([this] {
      int c = accept(fd, nullptr, nullptr);
      char buf[4096];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
      close(c);
    });
  }
  ~TestListener() {
    if (reader.joinable()) reader.join();
    close(fd);
    unlink(path.c_str());
  }
  std::string path;
  int fd;
  std::string received;
  std::thread reader;
};

TEST(SingleInstanceDeathTest, SecondLaunchHandsOverAndEndsWithStatusZero) {
  // "fast" style: the child is a fork of this process, which the listener thread is not part of.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string path = socket_path("second");
  TestListener listener(path);
  EXPECT_EXIT(
      {
        Harness h;
        h.builder.register_plugin(make_single_instance_plugin({path, {}}));
        auto app = build_app(h.backend, std::move(h.builder), h.settings);
        std::fprintf(stderr, "built: %s\n", app.ok() ? "yes" : app.error().c_str());
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");
  listener.reader.join();
  EXPECT_EQ(decode_second_launch(listener.received), current_second_launch_message());
}

// Another user's end of the socket, in a child process that has given up root.
pid_t as_nobody(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(NOBODY, NOBODY, NOBODY) != 0 || setresuid(NOBODY, NOBODY, NOBODY) != 0) _exit(90);
    body();
    _exit(0);
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceDeathTest, AnotherUsersListenerIsNeitherConnectedToNorRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::path dir = fs::temp_directory_path() / ("qv_si_nobody_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  std::string path = (dir / "si.sock").string();
  int ready[2], go[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  // The other user's listener tells, once asked, how many connections reached it.
  pid_t other = as_nobody([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr = address(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(91);
    (void)!write(ready[1], "r", 1);
    char g;
    (void)!read(go[0], &g, 1);
    ssize_t connections = 0;
    while (accept(fd, nullptr, nullptr) >= 0) ++connections;
    (void)!write(report[1], &connections, sizeof connections);
  });
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);

  // Built as a first instance: no hand-over, no exit with status 0 (in a child, so that a
  // hand-over could not end this test program as a pass).
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        Launches launches;
        run_first_instance(path, launches, [&](Harness&, const AppContext&) {});
        std::exit(fs::exists(fs::symlink_status(path)) ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ssize_t connections = -1;
  ASSERT_EQ(read(report[0], &connections, sizeof connections), static_cast<ssize_t>(sizeof connections));
  EXPECT_EQ(connections, 0) << "the other user's listener learnt of the launch";
  EXPECT_EQ(exit_status(other), 0);
  // The exit run event did not remove a file this process did not make.
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  fs::remove_all(dir);
  for (int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) close(fd);
}

// A listening socket of this user (the test's), never accepted on: a connection to it waits in
// its queue, where connected() finds it.
struct Decoy {
  explicit Decoy(std::string p) : path(std::move(p)) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr = address(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) std::abort();
  }
  ~Decoy() { close(fd); }
  bool connected() {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }
  std::string path;
  int fd;
};

// What a child that built the facility found: it listens on the path itself, or not.
constexpr int LISTENS = 10;
constexpr int NO_LISTENER = 11;
constexpr int HANDED_OVER = 0;

bool listening_at(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0600)
    return false;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address(path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

void give_to_nobody(const std::string& path) {
  if (lchown(path.c_str(), NOBODY, NOBODY) != 0) std::abort();
}

// Every kind of file a launch can find at the socket path, in a sticky folder like /tmp, with
// a listener of this user to be wrongly reached through it. Only this user's socket with a
// listener of this user is handed over to; only this user's other leftovers are removed to
// make room for a listener; everything else stays and is named on standard error.
TEST(SingleInstanceDeathTest, WhatLiesAtTheSocketPathDecidesTheLaunch) {
  const bool root = geteuid() == 0;
  const fs::path dir = "/tmp/qv_si_states_" + std::to_string(getpid());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
  const std::string path = (dir / "si.sock").string();
  const std::string decoy_path = (dir / "decoy.sock").string();
  auto stale_socket = [](const std::string& p) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address(p);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    close(fd);
  };
  auto plain_file = [](const std::string& p) { std::ofstream(p) << "x"; };
  auto link_to = [](const std::string& target) {
    return [target](const std::string& p) { fs::create_symlink(target, p); };
  };
  auto theirs = [](std::function<void(const std::string&)> make) {
    return [make](const std::string& p) {
      make(p);
      give_to_nobody(p);
    };
  };
  auto live_socket = [&](const std::string& p) { fs::rename(decoy_path, p); };

  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;  // nothing planted when empty
    int outcome;
    const char* kind;  // named on standard error; nullptr: nothing written there
    bool another_user = false;
  } cases[] = {
      {"nothing", {}, LISTENS, nullptr},
      {"a stale socket of this user", stale_socket, LISTENS, nullptr},
      {"a socket of this user with a listener", live_socket, HANDED_OVER, nullptr},
      {"this user's link to a listener of this user", link_to(decoy_path), LISTENS, nullptr},
      {"this user's dangling link", link_to("/nonexistent/si.sock"), LISTENS, nullptr},
      {"this user's plain file", plain_file, LISTENS, nullptr},
      {"this user's folder", [](const std::string& p) { fs::create_directory(p); }, NO_LISTENER, "a folder"},
      {"another user's link to a listener of this user", theirs(link_to(decoy_path)), NO_LISTENER,
       "a symbolic link of another user (uid 65534)", true},
      {"another user's dangling link", theirs(link_to("/nonexistent/si.sock")), NO_LISTENER,
       "a symbolic link of another user (uid 65534)", true},
      {"another user's plain file", theirs(plain_file), NO_LISTENER, "a regular file of another user (uid 65534)", true},
      {"another user's stale socket", theirs(stale_socket), NO_LISTENER, "a socket of another user (uid 65534)", true},
      {"another user's socket with a listener of this user behind it", theirs(live_socket), NO_LISTENER,
       "a socket of another user (uid 65534)", true},
  };
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& c : cases) {
    if (c.another_user && !root) continue;
    SCOPED_TRACE(c.what);
    Decoy decoy(decoy_path);
    if (c.plant) c.plant(path);
    struct stat planted {};
    const bool was_planted = lstat(path.c_str(), &planted) == 0;

    const std::string output =
        c.kind == nullptr ? "^$"
                          : "^\\[single-instance\\] " + regex_escaped(path + " is " + c.kind) + "[^\n]*\n$";
    EXPECT_EXIT(
        {
          Harness h;
          h.builder.register_plugin(make_single_instance_plugin({path, {}}));
          auto app = build_app(h.backend, std::move(h.builder), h.settings);
          if (!app.ok()) std::exit(3);
          std::exit(listening_at(path) ? LISTENS : NO_LISTENER);
        },
        ::testing::ExitedWithCode(c.outcome), output);

    // Only a hand-over reaches the listener of this user, by whatever way the path leads.
    EXPECT_EQ(decoy.connected(), c.outcome == HANDED_OVER);
    // (A file system may give a new file the number of one just removed: the kind and mode
    // tell the listener's socket from what was planted.)
    struct stat after {};
    const bool still_there = lstat(path.c_str(), &after) == 0 && was_planted && after.st_ino == planted.st_ino &&
                             after.st_dev == planted.st_dev && after.st_mode == planted.st_mode &&
                             after.st_uid == planted.st_uid;
    EXPECT_EQ(still_there, was_planted && c.outcome != LISTENS) << "what was planted is gone or stays wrongly";
    std::error_code ignored;
    fs::remove_all(path, ignored);
    fs::remove(decoy_path, ignored);
  }
  fs::remove_all(dir);
}

TEST(SingleInstance, AnotherUsersLaunchIsClosedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string path = socket_path("foreign");
  Launches launches;
  run_first_instance(path, launches, [&](Harness& h, const AppContext&) {
    // The mode keeps other users out; widened here to reach the listener's own check.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    pid_t other = as_nobody([&] {
      // The listener may close the connection before the write: only the connection counts.
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = address(path);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(92);
      std::string bytes = encode_second_launch({"/", {"/opt/app", "from nobody"}});
      (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(exit_status(other), 0);
    ASSERT_TRUE(send_to(path, encode_second_launch({"/", {"/opt/app", "from root"}})));
    ASSERT_TRUE(h.backend->run_until([&] { return launches.count() == 1; }));
    // The foreign connection came first and was closed without a callback.
    (void)h.backend->run_until([] { return false; }, std::chrono::milliseconds(200));
    std::lock_guard lk(launches.m);
    ASSERT_EQ(launches.seen.size(), 1u);
    EXPECT_EQ(launches.seen[0].first.back(), "from root");
  });
}

TEST(SingleInstance, OwnerOnlyModeKeepsAnotherUserOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string path = socket_path("mode");
  Launches launches;
  run_first_instance(path, launches, [&](Harness&, const AppContext&) {
    pid_t other = as_nobody([&] {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = address(path);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      _exit(rc != 0 && errno == EACCES ? 0 : 93);
    });
    EXPECT_EQ(exit_status(other), 0);
  });
}

// A client's end that has written `bytes` (and, when `finish`, ended its side).
int connect_and_write(const std::string& path, const std::string& bytes, bool finish) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // The listener may give up half-way: what got through is enough.
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (finish) shutdown(fd, SHUT_WR);
  return fd;
}

// Whether the listener closed its end within the wait.
bool closed_by_listener(int fd, std::chrono::seconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(wait).count())) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(SingleInstance, OneConnectionHoldsAtMostOneMessageForAFewSeconds) {
  std::string path = socket_path("limits");
  Launches launches;
  run_first_instance(path, launches, [&](Harness& h, const AppContext&) {
    // A folder that makes the message exactly as long as allowed, and one byte longer.
    const std::string tail = encode_second_launch({"", {"/opt/app"}});
    const std::string at_limit = encode_second_launch({std::string(MAX_SECOND_LAUNCH_BYTES - tail.size(), 'a'), {"/opt/app"}});
    const std::string over = encode_second_launch({std::string(MAX_SECOND_LAUNCH_BYTES - tail.size() + 1, 'b'), {"/opt/app"}});
    ASSERT_EQ(at_limit.size(), MAX_SECOND_LAUNCH_BYTES);

    int too_long = connect_and_write(path, over, true);
    int silent = connect_and_write(path, "", false);
    int unfinished = connect_and_write(path, encode_second_launch({"/half", {"/opt/app"}}), false);
    ASSERT_TRUE(too_long >= 0 && silent >= 0 && unfinished >= 0);
    // The one too long is given up as soon as it passes the limit.
    EXPECT_TRUE(closed_by_listener(too_long, std::chrono::seconds(30)));
    // Meanwhile others are taken as usual.
    int ok = connect_and_write(path, at_limit, true);
    ASSERT_TRUE(h.backend->run_until([&] { return launches.count() == 1; }));
    // Silence ends a connection, also one that sent part of a launch and never finished it.
    EXPECT_TRUE(closed_by_listener(silent, std::chrono::seconds(30)));
    EXPECT_TRUE(closed_by_listener(unfinished, std::chrono::seconds(30)));
    (void)h.backend->run_until([] { return false; }, std::chrono::milliseconds(200));
    std::lock_guard lk(launches.m);
    ASSERT_EQ(launches.seen.size(), 1u);
    EXPECT_EQ(launches.seen[0].second.size(), MAX_SECOND_LAUNCH_BYTES - tail.size());
    for (int fd : {too_long, silent, unfinished, ok}) close(fd);
  });
}

// Many more silent connections than the listener reads at once, held by another process:
// the listener's descriptors stay bounded, and a launch still gets through while they stay.
TEST(SingleInstance, AFloodOfSilentConnectionsNeitherExhaustsDescriptorsNorBlocksLaunches) {
  constexpr int FLOOD = 600;
  std::string path = socket_path("flood");
  Launches launches;
  run_first_instance(path, launches, [&](Harness& h, const AppContext&) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const std::size_t before = open_descriptors();
    pid_t flood = fork();
    if (flood == 0) {
      int held = 0;
      for (int i = 0; i < FLOOD; ++i) held += connect_and_write(path, "", false) >= 0;
      (void)!write(ready[1], &held, sizeof held);
      char c;
      (void)!read(done[0], &c, 1);
      _exit(0);
    }
    // Every connect() returned: all but a listen queue's worth were accepted.
    int held = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_TRUE(h.backend->run_until([&] { return poll(&p, 1, 0) == 1; }, std::chrono::seconds(60)));
    ASSERT_EQ(read(ready[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
    EXPECT_EQ(held, FLOOD);
    EXPECT_LE(open_descriptors(), before + MAX_OPEN_SECOND_LAUNCHES + 4);

    ASSERT_TRUE(send_to(path, encode_second_launch({"/during", {"/opt/app"}})));
    EXPECT_TRUE(h.backend->run_until([&] { return launches.count() == 1; }));
    EXPECT_LE(open_descriptors(), before + MAX_OPEN_SECOND_LAUNCHES + 4);
    {
      std::lock_guard lk(launches.m);
      ASSERT_EQ(launches.seen.size(), 1u);
      EXPECT_EQ(launches.seen[0].second, "/during");
    }
    // (The flood's connections still open when it ends come to their end: like any
    // connection read to its end, each then counts as a launch.)
    ASSERT_EQ(write(done[1], "d", 1), 1);
    EXPECT_EQ(exit_status(flood), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  });
}

}  // namespace
