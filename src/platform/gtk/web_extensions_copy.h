#pragma once
// The running version's web extensions. WebKit loads the page channel's extension from a
// folder into every web process it starts, also long after start-up; an update installed over
// the bundle replaces that folder in place, so a web process started after the install would
// load the new version's extension into the old running application. Instead, the window
// shell gives WebKit a private copy made when the first web view is made:
//
//   <user runtime folder>/<app identifier>/web-extensions-<pid>/
//
// (the user runtime folder is $XDG_RUNTIME_DIR, or the user's cache folder where it is not
// set). The copy is removed when the application leaves, and the folder above it with it when
// nothing else is left there; copies left by processes that no longer run are removed when the
// next copy is made.
#include <filesystem>
#include <string>

#include "support/result.h"

namespace qv::platform {

// The line on standard error when no copy could be made ({} = the system's text); WebKit is
// then given the bundle's folder itself.
inline constexpr const char* KEEP_EXTENSIONS_FAILED =
    "[updater] cannot keep this version's web extensions: {}";
// The line for a copy that could not be removed ({} = the folder, then the system's text).
inline constexpr const char* REMOVE_COPY_FAILED = "[updater] cannot remove {}: {}";

// Turns the copy on for this process, naming the folder under the runtime folder after
// app_identifier (a plain file name; another text leaves the copy off). The updater facility
// calls it when it is set up: only where an update can replace the bundle is a copy needed.
// The page channel asks web_extensions_to_load for the folder it gives WebKit.
void keep_running_web_extensions(const std::string& app_identifier);

// The folder to give WebKit for the bundle's extension folder: the copy (made at the first
// call; later calls give the same folder), or folder itself when the copy is off or failed.
std::string web_extensions_to_load(const std::string& folder);

// Removes the copy (remove_web_extensions_copy); from then on web_extensions_to_load gives the
// folder it is given. For the application's leaving.
void drop_running_web_extensions();

// The copy itself: makes root (mode 0700) when missing, which must then be a folder of this
// user and not a link; removes the copies there of processes that no longer run; and copies
// the regular files of folder into root/web-extensions-<pid> (made anew). Gives that folder,
// or the system's text of the failure, after which no part of the copy is left.
Result<std::filesystem::path> copy_web_extensions(const std::filesystem::path& folder,
                                                  const std::filesystem::path& root);

// Removes a copy that copy_web_extensions made, then its root when that leaves it empty (a
// copy of another process, or anything else there, keeps it). The system's text of a failure
// to remove the copy.
Result<void> remove_web_extensions_copy(const std::filesystem::path& copy);

}  // namespace qv::platform
