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
// The privileged replace: removes the bundle ($1) and moves the unpacked one ($2) to its path.
// The paths travel as positional parameters, never inside the script text.
inline constexpr const char* PRIVILEGED_REPLACE_SCRIPT = "rm -rf -- \"$1\" && mv -- \"$2\" \"$1\"";

// The bundle that holds the executable: the folder whose "Contents/MacOS" folder holds it.
// Error: NO_EXTRACT_PATH.
Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable);

// CFBundleExecutable of the bundle's Contents/Info.plist (an XML property list), when present
// and a plain file name.
std::optional<std::string> read_bundle_executable(const std::filesystem::path& bundle);

// The executable a restart starts: the one Info.plist names inside the bundle's Contents/MacOS
// when the running executable lies in a bundle and the key is there; else the running one.
std::filesystem::path restart_executable(const std::filesystem::path& running_executable);

struct InstallHooks {
  // Runs after the old bundle was moved aside and before the new one moves in.
  std::function<void()> before_move_in;
};

// Replaces the bundle with the application bundle of the package (a gzip-compressed tar
// archive). Two temporary folders are made beside the bundle, one for the unpacked package and
// one that holds the old bundle as CURRENT_APP_NAME until the new one is in place; both are
// removed at the end. A move refused for lack of permission is done by one privileged call
// (pkexec running PRIVILEGED_REPLACE_SCRIPT). Installs of one process never overlap.
// Errors: "<system text> (os error N)", MOVE_INTO_PLACE_FAILED, UNPACK_FAILED,
// PACKAGE_UNREADABLE, PACKAGE_WITHOUT_BUNDLE.
Result<void> install_bundle(const std::filesystem::path& bundle, std::span<const std::uint8_t> package,
                            const InstallHooks& hooks = {});

// Starts argv (argv[0] looked up on PATH), without a shell, and waits for it. Gives its exit
// status, or nothing when it could not be started or did not exit normally.
std::optional<int> run_program(const std::vector<std::string>& argv);

// Starts the program at path with argv, without a shell and without waiting. False when it
// could not be started.
bool start_program(const std::filesystem::path& path, const std::vector<std::string>& argv);

}  // namespace qv::platform::updater
