// The single-instance facility with real local sockets: the message format, the first
// instance's owner-only listener and its callback, a stale socket file taken over, a second
// launch handing over and ending with status 0, and the other user on either end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
  Harness h;
  h.builder.register_plugin(make_single_instance_plugin(
      {path, [&launches, &h](const AppContext&, std::vector<std::string> args, std::string cwd) {
         if (h.backend->is_ui_thread()) launches.on_ui_thread = true;
         std::lock_guard lk(launches.m);
         launches.seen.emplace_back(std::move(args), std::move(cwd));
       }}));
  h.builder.register_plugin(make_deep_link_plugin({"quorvane", "t.desktop", "T", false, {}}));
  h.run([&](const AppContext& ctx) { body(h, ctx); });
}

TEST(SingleInstance, SocketPathAndMessageFormat) {
  EXPECT_EQ(single_instance_socket_path("app.quorvane.desktop"), "/tmp/app_quorvane_desktop_si.sock");
  EXPECT_EQ(single_instance_socket_path("com.my-app.x-y"), "/tmp/com_my_app_x_y_si.sock");

  SecondLaunchMessage m{"/home/ann", {"/opt/app", "--autostart", "quorvane://w/a"}};
  std::string bytes = encode_second_launch(m);
  EXPECT_EQ(bytes, std::string("/home/ann\0\0/opt/app\0--autostart\0quorvane://w/a", 46));
  EXPECT_EQ(decode_second_launch(bytes), m);
  // An unknown folder is empty; an empty argument survives.
  SecondLaunchMessage empty{"", {"/opt/app", "", "x"}};
  EXPECT_EQ(encode_second_launch(empty), std::string("\0\0/opt/app\0\0x", 13));
  EXPECT_EQ(decode_second_launch(encode_second_launch(empty)), empty);
  // Without the pair of zero bytes everything is the folder.
  EXPECT_EQ(decode_second_launch("/only"), (SecondLaunchMessage{"/only", {}}));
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

TEST(SingleInstanceDeathTest, AnotherUsersListenerIsNeitherJoinedNorRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::path dir = fs::temp_directory_path() / ("qv_si_nobody_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  std::string path = (dir / "si.sock").string();
  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t other = as_nobody([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(91);
    (void)!write(ready[1], "r", 1);
    int c = accept(fd, nullptr, nullptr);
    char buf[256];
    ssize_t total = 0;
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) total += n;
    (void)!write(report[1], &total, sizeof total);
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
  ssize_t received = -1;
  ASSERT_EQ(read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "the other user's listener was sent the launch";
  EXPECT_EQ(exit_status(other), 0);
  // The exit run event did not remove a file this process did not make.
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  fs::remove_all(dir);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) close(fd);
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

}  // namespace
