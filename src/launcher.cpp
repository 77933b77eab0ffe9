// The bundle's executable. A launch while an instance of this user runs is handed over to it
// here, before the window toolkit and the web view's libraries are loaded (which takes far
// longer than the hand-over itself); otherwise this program becomes the application, the
// program beside it, with the same arguments. That program's single-instance facility makes
// the same check again, so a launch that races another still ends up in one instance.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/facilities/single_instance.h"
#include "process_start.h"
#include "support/files.h"

namespace {

constexpr const char* APP_PROGRAM_SUFFIX = "-ui";
constexpr int CANNOT_START_STATUS = 101;

qv::platform::SecondLaunchMessage launch_message(int argc, char** argv) {
  qv::platform::SecondLaunchMessage message;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (!ec && qv::lossy_utf8(cwd) == cwd) message.cwd = std::move(cwd);
  for (int i = 0; i < argc; ++i) message.args.push_back(qv::lossy_utf8(argv[i]));
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  qv::start_process_runtime();
  const std::string socket = qv::platform::single_instance_socket_path(qv::config::BUNDLE_IDENTIFIER);
  // The same path and the same checks as the application's own facility, which also reports
  // a path it cannot use: that line is left to it, so that it appears once.
  if (qv::platform::hand_over_to_running_instance(socket, launch_message(argc, argv)).outcome ==
      qv::platform::HandOver::Done)
    return 0;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  std::string app = (self.parent_path() / (std::string(qv::config::PACKAGE_NAME) + APP_PROGRAM_SUFFIX)).string();
  execv(app.c_str(), argv);
  std::fprintf(stderr, "cannot start %s: %s\n", app.c_str(), std::strerror(errno));
  return CANNOT_START_STATUS;
}
