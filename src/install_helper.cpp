// The bundle's privileged install helper, which pkexec runs as root when the user's process
// may not replace the bundle itself: it verifies the package it is given against the release
// key compiled in here and installs it over the bundle it lies in (updater_install_helper.h).
#include <filesystem>
#include <system_error>

#include "config/settings.h"
#include "platform/facilities/updater_install_helper.h"
#include "process_start.h"

int main(int argc, char** argv) {
  qv::start_process_runtime();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return qv::platform::updater::run_install_helper(argc, argv, self, qv::config::UPDATE_PUBLIC_KEY);
}
