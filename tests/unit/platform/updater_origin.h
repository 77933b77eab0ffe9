#pragma once
// The https update server of the updater tests, on this test program's own loopback.
//
// Before the first test, the program moves into a private mount and network namespace (it
// runs as root; nothing outside the namespace changes), brings its loopback up and starts
// updater_server.py there, which makes a test CA at test time; the CA bundle and /etc/hosts
// are then bind-mounted with the test CA appended and the test host names on 127.0.0.1, so
// the real HTTP client verifies the server against the system trust store as it always does.
// Every test program (every test, as CTest runs them one by one) has its own server and its
// own port 443.
//
//   uptest::origin().put("desktop/latest.json", manifest_text);
//   uptest::origin().requests("/desktop/latest.json")    // how many were made
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "updater_fixtures.h"

namespace uptest {

inline constexpr const char* ORIGIN = "https://app.quorvane.test";
inline constexpr const char* UNTRUSTED_ORIGIN = "https://untrusted.quorvane.test:8443";
// The same files over plain http: what a client that accepted an http URL would be given.
inline constexpr const char* PLAIN_ORIGIN = "http://app.quorvane.test";

class Origin : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>("qv-origin");
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail("unshare (the updater tests run as root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    loopback_up();
    start_server();
    bind(folder_->path() / "bundle.crt", "/etc/ssl/certs/ca-certificates.crt");
    bind(folder_->path() / "hosts", "/etc/hosts");
  }

  fs::path www() const { return folder_->path() / "www"; }
  fs::path ca_bundle() const { return folder_->path() / "bundle.crt"; }

  // Puts a file (and control files such as "x.status") into the served folder.
  void put(const std::string& path, const std::string& content) const { write_file(www() / path, content); }
  void remove(const std::string& path) const {
    std::error_code ec;
    fs::remove(www() / path, ec);
  }
  // Everything served and every control file goes; the request log starts again.
  void clear() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(www(), ec)) fs::remove_all(e.path(), ec);
  }

  // The requests made so far, in order.
  std::vector<nlohmann::json> request_log() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(www() / "requests.log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // How many requests asked for path.
  int requests(const std::string& path) const {
    int n = 0;
    for (const auto& r : request_log())
      if (r["path"] == path) ++n;
    return n;
  }
  // How many requests came over plain http (port 80).
  int plain_requests() const {
    int n = 0;
    for (const auto& r : request_log())
      if (r["tls"] == false) ++n;
    return n;
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "updater test origin: %s failed: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
  }

  static void loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("reading the loopback's flags");
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("bringing the loopback up");
    ::close(s);
  }

  static void bind(const fs::path& from, const char* to) {
    if (::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) fail(std::string("bind-mounting ") + to);
  }

  void start_server() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/unit/platform/updater_server.py";
    const std::string folder = folder_->path().string();
    const std::string py = python();
    std::vector<char*> args = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, py.c_str(), &fa, nullptr, args.data(), environ) != 0) fail("starting the server");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    server_stdin_ = in[1];  // stays open: the server ends when this program does
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line != "READY") {
      errno = 0;
      fail("the update server's start (it said \"" + line + "\")");
    }
  }

  std::unique_ptr<TempFolder> folder_;
  int server_stdin_ = -1;
};

inline Origin& origin() {
  static Origin* o = [] {
    auto* env = new Origin;
    ::testing::AddGlobalTestEnvironment(env);
    return env;
  }();
  return *o;
}

// Registers the server with the test program when this header is included.
inline Origin& ORIGIN_REGISTERED = origin();

}  // namespace uptest
