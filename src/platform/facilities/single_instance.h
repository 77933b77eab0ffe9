#pragma once
// The single-instance facility: one running instance per user.
//
// While the application is built, the facility connects to its local stream socket. When a
// listener of the same user answers, this process is a second launch: it writes its working
// folder and arguments into the socket and ends with status 0. When nothing is there (no
// file, or a file that nobody accepts on), it removes the file and listens on it for the rest
// of the process; every second launch then reaches the callback, on a worker thread of the
// async runtime, and its arguments go on to the deep-link facility. The socket file is made
// readable and writable by its owner only, a connection from another user is closed unread,
// and a listener of another user is never handed anything: the process then runs as a first
// instance without a listener. The file is removed when the application exits.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/app_context.h"

namespace qv::platform {

inline constexpr const char* SINGLE_INSTANCE_COMPONENT = "single-instance";

// "/tmp/" + the identifier with every "." and "-" turned into "_" + "_si.sock".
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
// byte, is the argument list. Without a pair of zero bytes the whole text is the folder.
SecondLaunchMessage decode_second_launch(std::string_view bytes);

// This process's message: getcwd() and program_arguments(), invalid UTF-8 replaced.
SecondLaunchMessage current_second_launch_message();

// Whether the other end of a connected local socket acts as this process's user
// (SO_PEERCRED).
bool peer_is_same_user(int fd);

// What a launch found at the socket path.
enum class HandOver {
  Done,      // a listener of this user took the message: this launch is over
  Free,      // nothing there, or a file nobody accepts on: this process may listen
  Unusable,  // anything else, another user's listener among it: run without a listener
};
// Connects to the path and, when a listener of this user answers, writes the message.
HandOver hand_over_to_running_instance(const std::string& path, const SecondLaunchMessage& message);

// Called once for every second launch that reaches this process, on a worker thread.
using SecondInstanceCallback =
    std::function<void(const AppContext& app, std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  std::string socket_path;
  SecondInstanceCallback on_second_instance;
};

std::shared_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options);

}  // namespace qv::platform
