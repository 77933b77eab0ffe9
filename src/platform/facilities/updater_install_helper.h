#pragma once
// The privileged install: the helper program that pkexec runs as root from the (root's)
// bundle, to replace that bundle with a package that it verifies itself.
//
//   pkexec <bundle>/Contents/MacOS/quorvane-install-helper <version> <signature> < package
//
// It reads the package whole from its standard input into memory, verifies it against the
// public key compiled into it (the minisign check and the signed-version rule of the
// download), and installs it over its own bundle as root (unpacked into a folder only root can
// write, then swapped), so that what this user could change after its own check is never
// installed. Exit status 0 when installed; INSTALL_HELPER_FAILED otherwise, with the failure's
// text in one INSTALL_HELPER_FAILURE line on its standard error.
#include <filesystem>
#include <string_view>

namespace qv::platform::updater {

// self: the helper's own path (its bundle is the one replaced).
int run_install_helper(int argc, char** argv, const std::filesystem::path& self, std::string_view public_key);

}  // namespace qv::platform::updater
