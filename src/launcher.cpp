// The bundle's executable. A launch while an instance of this user runs is handed over to it
// here, before the window toolkit and the web view's libraries are loaded (which takes far
// longer than the hand-over itself); otherwise this program becomes the application, the
// program beside it, with the same arguments. That program's single-instance facility makes
// the same check again, so a launch that races another still ends up in one instance.
//
// Before anything else it tidies after an update install that stopped midway (a kill, a power
// cut): on a file system without the exchanging rename, a bundle moved aside and not replaced
// is put back at its path (this program may then be running from that kept copy), and the
// install folders that earlier installs left beside the bundle are removed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/facilities/single_instance.h"
#include "platform/facilities/updater_bundle.h"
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

// The program folder of the bundle that this program belongs to, once a missing bundle was put
// back and the leftovers of earlier installs are gone.
std::filesystem::path recover_bundle(const std::filesystem::path& self) {
  namespace up = qv::platform::updater;
  auto bundle = up::bundle_path_for(self);
  if (!bundle) return self.parent_path();
  const std::filesystem::path home = up::kept_copy_home(*bundle).value_or(*bundle);
  up::recover_interrupted_installs(home);
  std::error_code ec;
  // Started from a kept copy that is now back at its path: the program beside this one is there.
  if (home != *bundle && !std::filesystem::exists(self, ec)) return home / "Contents" / "MacOS";
  return self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  qv::start_process_runtime();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  const std::filesystem::path programs = recover_bundle(self);
  const std::string socket = qv::platform::single_instance_socket_path(qv::config::BUNDLE_IDENTIFIER);
  // The same path and the same checks as the application's own facility, which also reports
  // a path it cannot use: that line is left to it, so that it appears once.
  if (qv::platform::hand_over_to_running_instance(socket, launch_message(argc, argv)).outcome ==
      qv::platform::HandOver::Done)
    return 0;
  std::string app = (programs / (std::string(qv::config::PACKAGE_NAME) + APP_PROGRAM_SUFFIX)).string();
  execv(app.c_str(), argv);
  std::fprintf(stderr, "cannot start %s: %s\n", app.c_str(), std::strerror(errno));
  return CANNOT_START_STATUS;
}
