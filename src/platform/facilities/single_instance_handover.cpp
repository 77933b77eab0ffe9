// The second launch's side of the single-instance socket. Kept apart from the listener so
// that a program can hand a launch over without the rest of the window shell.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/facilities/single_instance.h"

namespace qv::platform {
namespace {

constexpr std::string_view SOCKET_PREFIX = "/tmp/";
constexpr std::string_view SOCKET_SUFFIX = "_si.sock";

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == geteuid();
}

std::string single_instance_socket_path(std::string_view bundle_identifier) {
  std::string path(SOCKET_PREFIX);
  for (char c : bundle_identifier) path.push_back(c == '.' || c == '-' ? '_' : c);
  path.append(SOCKET_SUFFIX);
  return path;
}

std::string encode_second_launch(const SecondLaunchMessage& message) {
  std::string out = message.cwd;
  out.append(2, '\0');
  for (std::size_t i = 0; i < message.args.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out.append(message.args[i]);
  }
  return out;
}

SecondLaunchMessage decode_second_launch(std::string_view bytes) {
  SecondLaunchMessage message;
  auto pair = bytes.find(std::string_view("\0\0", 2));
  if (pair == std::string_view::npos) {
    message.cwd = std::string(bytes);
    return message;
  }
  message.cwd = std::string(bytes.substr(0, pair));
  std::string_view rest = bytes.substr(pair + 2);
  for (;;) {
    auto zero = rest.find('\0');
    message.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return message;
}

HandOver hand_over_to_running_instance(const std::string& path, const SecondLaunchMessage& message) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return HandOver::Unusable;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::Unusable;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    return err == ENOENT || err == ECONNREFUSED ? HandOver::Free : HandOver::Unusable;
  }
  if (!peer_is_same_user(fd)) {
    close(fd);
    return HandOver::Unusable;
  }
  // A write that fails still ends this launch: the running instance is there.
  (void)write_all(fd, encode_second_launch(message));
  shutdown(fd, SHUT_WR);
  close(fd);
  return HandOver::Done;
}

}  // namespace qv::platform
