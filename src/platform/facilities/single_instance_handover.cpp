// The second launch's side of the single-instance socket. Kept apart from the listener so
// that a program can hand a launch over without the rest of the window shell.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/facilities/single_instance.h"
#include "support/files.h"

namespace qv::platform {
namespace {

constexpr std::string_view FALLBACK_FOLDER = "/tmp";
constexpr std::string_view SOCKET_SUFFIX = "_si.sock";
constexpr std::string_view NO_LISTENER =
    "this instance runs without a listener and will not receive second launches";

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

const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a named pipe";
    default: return "a device";
  }
}

HandOverResult unusable(std::string problem = {}) {
  return {HandOver::Unusable, std::nullopt, std::move(problem)};
}

// Unusable, with the line that says what is wrong at the path and what follows.
HandOverResult unusable_path(const std::string& path, const std::string& what) {
  return unusable("[single-instance] " + path + " " + what + ": " + std::string(NO_LISTENER));
}

// Connects to a socket file of this user and hands the message over when a listener of this
// user answers.
HandOverResult connect_and_write(const sockaddr_un& addr, FileIdentity seen,
                                 const SecondLaunchMessage& message) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unusable();
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    if (err == ENOENT) return {};  // gone since it was looked at
    if (err == ECONNREFUSED) return {HandOver::Free, seen, {}};
    return unusable();
  }
  if (!peer_is_same_user(fd)) {
    close(fd);
    return unusable();
  }
  // A write that fails still ends this launch: the running instance is there.
  (void)write_all(fd, encode_second_launch(message));
  shutdown(fd, SHUT_WR);
  close(fd);
  return {HandOver::Done, std::nullopt, {}};
}

}  // namespace

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == geteuid();
}

std::string single_instance_socket_name(std::string_view bundle_identifier) {
  std::string name;
  for (char c : bundle_identifier) name.push_back(c == '.' || c == '-' ? '_' : c);
  name.append(SOCKET_SUFFIX);
  return name;
}

std::optional<std::string> usable_runtime_folder(std::string_view socket_name) {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string folder(value);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The folder itself may be reached through a link the user set up; what counts is the
  // folder at its end.
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return std::nullopt;
  const std::size_t path_size = folder.size() + (folder == "/" ? 0 : 1) + socket_name.size();
  if (path_size >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return folder;
}

std::string single_instance_socket_path(std::string_view bundle_identifier) {
  const std::string name = single_instance_socket_name(bundle_identifier);
  std::string folder = usable_runtime_folder(name).value_or(std::string(FALLBACK_FOLDER));
  if (folder.back() != '/') folder.push_back('/');
  return folder + name;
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
  if (rest.empty()) return message;
  for (;;) {
    auto zero = rest.find('\0');
    message.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return message;
}

HandOverResult hand_over_to_running_instance(const std::string& path, const SecondLaunchMessage& message) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return unusable_path(path, "is too long for a socket address");
  // connect() and bind() would follow a link at the path: what lies there is looked at first,
  // as it is.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return unusable_path(path, "cannot be examined (" + os_error_text(errno) + ")");
  }
  const FileIdentity seen{st.st_dev, st.st_ino};
  if (st.st_uid != geteuid()) {
    return unusable_path(path, std::string("is ") + kind_of(st.st_mode) + " of another user (uid " +
                                   std::to_string(st.st_uid) + "), not this user's socket");
  }
  if (S_ISSOCK(st.st_mode)) return connect_and_write(addr, seen, message);
  // This user's own leftover, of a kind nobody listens on: removed before the bind. A folder
  // is not removed (it may hold anything).
  if (S_ISDIR(st.st_mode)) return unusable_path(path, "is a folder, not a socket");
  return {HandOver::Free, seen, {}};
}

void remove_leftover(const std::string& path, const FileIdentity& leftover) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == leftover && !S_ISDIR(st.st_mode))
    unlink(path.c_str());
}

}  // namespace qv::platform
