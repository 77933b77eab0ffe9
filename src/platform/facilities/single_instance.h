#pragma once
// The single-instance facility: one running instance per user.
//
// The socket lives in the user's runtime folder ($XDG_RUNTIME_DIR, which only the user can
// enter), or in /tmp where there is none. While the application is built, the facility looks
// at the socket path without following links: only a socket file of this user is connected
// to. When a listener of the same user answers there, this process is a second launch: it
// writes its working folder and arguments into the socket and ends with status 0. When nothing
// is there, or only a file of this user's that nobody accepts on (a crashed instance's socket,
// a stray file or link), it removes the file and listens on the path for the rest of the
// process; every second launch then reaches the callback, on a worker thread of the async
// runtime, and its arguments go on to the deep-link facility. Anything else at the path (another
// user's file, socket or link, a folder) is left alone: the process runs as a first instance
// without a listener and says why in one line on standard error. The socket file is made
// readable and writable by its owner only, a connection from another user is closed unread,
// and a listener of another user is never handed anything. The listener reads at most
// MAX_SECOND_LAUNCH_BYTES from a connection, drops one that stays silent for
// SECOND_LAUNCH_IDLE_TIMEOUT, and reads at most MAX_OPEN_SECOND_LAUNCHES at once (a new one
// pushes out the one that has waited longest), so idle connections cannot use up its
// descriptors. The file is removed when the application exits.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugin.h"
#include "platform/app_context.h"

namespace qv::platform {

inline constexpr const char* SINGLE_INSTANCE_COMPONENT = "single-instance";

// The socket's file name: the identifier with every "." and "-" turned into "_", then
// "_si.sock".
std::string single_instance_socket_name(std::string_view bundle_identifier);

// The user's runtime folder, $XDG_RUNTIME_DIR, when it can hold the socket: an absolute path
// to a folder of this user that nobody else may enter (no group or other permission bits),
// short enough for a socket address with the socket's name inside it. Nothing otherwise.
std::optional<std::string> usable_runtime_folder(std::string_view socket_name);

// The socket's path: inside usable_runtime_folder() when there is one, else "/tmp/" + name.
std::string single_instance_socket_path(std::string_view bundle_identifier);

// What a second launch writes: its working folder (empty when unknown or not text), two zero
// bytes, then its arguments (the program path first) joined by one zero byte each.
struct SecondLaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const SecondLaunchMessage&) const = default;
};
std::string encode_second_launch(const SecondLaunchMessage& message);
// The text before the first pair of zero bytes is the folder; the rest, split at every zero
// byte, is the argument list, and an empty rest is no argument at all. Without a pair of zero
// bytes the whole text is the folder.
SecondLaunchMessage decode_second_launch(std::string_view bytes);

// This process's message: getcwd() and program_arguments(), invalid UTF-8 replaced.
SecondLaunchMessage current_second_launch_message();

// Whether the other end of a connected local socket acts as this process's user
// (SO_PEERCRED).
bool peer_is_same_user(int fd);

// What a launch found at the socket path.
enum class HandOver {
  Done,      // a listener of this user took the message: this launch is over
  Free,      // nothing there, or a file of this user that nobody accepts on: this process may
             // remove it and listen
  Unusable,  // anything else, another user's file or listener among it: run without a listener
};

// A file as lstat() saw it, so that only that file is removed later.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct HandOverResult {
  HandOver outcome = HandOver::Free;
  // Free: the file of this user found at the path, which the caller removes before it binds.
  std::optional<FileIdentity> leftover;
  // Unusable because of what lies at the path: one line for standard error saying what is
  // there and what follows. Empty for the quiet cases (a connection error, a peer of
  // another user behind this user's socket).
  std::string problem;
};

// Looks at the path without following links and, when it holds a socket of this user,
// connects; when a listener of this user answers, writes the message.
HandOverResult hand_over_to_running_instance(const std::string& path, const SecondLaunchMessage& message);

// Removes the file at `path` when it is still the one `hand_over_to_running_instance` found.
void remove_leftover(const std::string& path, const FileIdentity& leftover);

// Limits of the listener for one second launch.
inline constexpr std::size_t MAX_SECOND_LAUNCH_BYTES = std::size_t{1} << 20;
inline constexpr std::chrono::seconds SECOND_LAUNCH_IDLE_TIMEOUT{5};
inline constexpr std::size_t MAX_OPEN_SECOND_LAUNCHES = 64;

// Called once for every second launch that reaches this process, on a worker thread.
using SecondInstanceCallback =
    std::function<void(const AppContext& app, std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  std::string socket_path;
  SecondInstanceCallback on_second_instance;
};

std::shared_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options);

}  // namespace qv::platform
