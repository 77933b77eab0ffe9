#pragma once
// The application bundle on disk (<Name>.app/Contents/MacOS/<executable> with
// Contents/Info.plist): finding it from the running executable, reading the executable's name
// from Info.plist, replacing it with the bundle of an update package, and running helper
// programs by argument vector.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace qv::platform::updater {

inline constexpr const char* NO_EXTRACT_PATH = "Failed to determine updater package extract path.";
inline constexpr const char* MOVE_INTO_PLACE_FAILED = "Failed to move the new app into place";
inline constexpr const char* UNPACK_FAILED = "failed to unpack `{}` into `{}`";
inline constexpr const char* PACKAGE_UNREADABLE = "failed to read the update package: {}";
inline constexpr const char* PACKAGE_WITHOUT_BUNDLE =
    "the update package holds no application bundle (<Name>.app with Contents/Info.plist and "
    "Contents/MacOS/<executable>)";
// The name the old bundle gets in its temporary folder while the new one moves in.
inline constexpr const char* CURRENT_APP_NAME = "current_app";
// The line on standard error for a temporary folder that could not be removed ({} = the
// folder, then the system's text).
inline constexpr const char* CLEANUP_FAILED = "[updater] cannot remove {}: {}";
// The privileged install helper, in the bundle's Contents/MacOS folder (see
// updater_install_helper.h), its exit status for a failure, and the line it writes on standard
// error for it ({} = the failure's text).
inline constexpr const char* INSTALL_HELPER_NAME = "quorvane-install-helper";
inline constexpr int INSTALL_HELPER_FAILED = 3;
inline constexpr const char* INSTALL_HELPER_FAILURE = "[updater] install helper: {}";

// The bundle that holds the executable: the folder whose "Contents/MacOS" folder holds it.
// Error: NO_EXTRACT_PATH.
Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable);

// CFBundleExecutable of the bundle's Contents/Info.plist (an XML property list), when present
// and a plain file name.
std::optional<std::string> read_bundle_executable(const std::filesystem::path& bundle);

// The executable a restart starts: the one Info.plist names inside the bundle's Contents/MacOS
// when the running executable lies in a bundle and the key is there; else the running one.
std::filesystem::path restart_executable(const std::filesystem::path& running_executable);

// The steps of an install after which a stop (a kill, a power cut) leaves a different state
// on disk; tests stop an install at each.
enum class InstallStep {
  unpacked,     // the new tree is unpacked and flushed in the install folder; nothing moved
  moved_aside,  // without the exchange only: the old bundle is in the install folder
  swapped,      // the new bundle is at the bundle's path, the old one in the install folder
};

struct InstallHooks {
  // Runs right before the new bundle moves in (without the exchange: after the old bundle
  // was moved aside).
  std::function<void()> before_move_in;
  // Runs after each step.
  std::function<void(InstallStep)> at_step;
  // Swap as on a file system that has no exchanging rename.
  bool no_exchange = false;
};

// What the privileged install hands to the helper, which verifies the package itself: the
// package's signature (the manifest's text) and the version the manifest announced.
struct PackageProof {
  std::string signature;
  std::string version;
};

// Replaces the bundle with the application bundle of the package (a gzip-compressed tar
// archive), all or nothing. The package is unpacked into an install folder beside the bundle
// (every write checked) and flushed to disk; then one exchanging rename swaps the two trees
// (on a file system without it, the old bundle moves into the install folder as
// CURRENT_APP_NAME and the new one moves in). The install folder, with the old bundle, is
// removed at the end (a folder that cannot be removed is named in one CLEANUP_FAILED line on
// standard error). Installs of one process never overlap.
// Where this user may not make the install folder or move the bundle, the whole install is
// one pkexec call of the bundle's INSTALL_HELPER_NAME, which verifies the package against
// proof with its own key and installs it as root; only when that helper, the bundle and every
// folder above it are root's and writable by nobody else (or sticky), and never as root.
// Errors: "<system text> (os error N)", MOVE_INTO_PLACE_FAILED (whatever failed in the
// privileged install: pkexec absent, refused or cancelled; no proof; a helper that is not
// root's; the helper's own failure, whose line it wrote on standard error), UNPACK_FAILED,
// PACKAGE_UNREADABLE, PACKAGE_WITHOUT_BUNDLE.
Result<void> install_bundle(const std::filesystem::path& bundle, std::span<const std::uint8_t> package,
                            const InstallHooks& hooks = {}, const PackageProof* proof = nullptr);

// At a start: puts back a bundle that an install left moved aside (stopped between its two
// renames on a file system without the exchanging rename), then removes the install folders
// that earlier installs left beside the bundle. Only folders named as this bundle's install
// folders, owned by this user, themselves and not links, and not held by an install at work,
// are touched; one that cannot be removed is named in one CLEANUP_FAILED line.
void recover_interrupted_installs(const std::filesystem::path& bundle);

// The bundle's own path when bundle is a kept copy (<folder>/.<Name>.app.update-XXXXXX/
// current_app): <folder>/<Name>.app.
std::optional<std::filesystem::path> kept_copy_home(const std::filesystem::path& bundle);


// Starts argv (argv[0] looked up on PATH), without a shell, and waits for it. Gives its exit
// status, or nothing when it could not be started or did not exit normally.
std::optional<int> run_program(const std::vector<std::string>& argv);

// Starts the program at path with argv, without a shell and without waiting. False when it
// could not be started.
bool start_program(const std::filesystem::path& path, const std::vector<std::string>& argv);

}  // namespace qv::platform::updater
