#pragma once
// Internal: the platform's own page components, served over the backend interface so that
// both backends answer them:
//   "plugin:event|"  listen, unlisten, emit, emit_to
//   "plugin:window|" show, start_dragging, internal_toggle_maximize and the window queries
//   "plugin:app|"    version, name, identifier, bundle_type, supports_multiple_windows,
//                    register_listener, remove_listener, ui_shell_version
//   "plugin:path|"   normalize, resolve, dirname, extname, basename, is_absolute, join,
//                    resolve_directory
//   "plugin:resources|" close
//   "plugin:image|"  new, from_bytes, from_path, rgba, size          (image_commands.cpp)
//   "plugin:menu|"   the menus that pages build                      (menu_commands.cpp)
//   "plugin:webview|" get_all_webviews, webview_position, webview_size,
//                    internal_toggle_devtools                        (webview_commands.cpp)
#include <memory>
#include <string>
#include <vector>

#include "platform/plugin.h"

namespace qv::platform {

// The version of the window shell itself ("plugin:app|ui_shell_version").
inline constexpr const char* UI_SHELL_VERSION = "1.0.0";

std::vector<std::shared_ptr<Plugin>> make_builtin_plugins();

// Lexical path operations behind "plugin:path|" (POSIX paths).
namespace pathops {
std::string normalize(const std::string& path);
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd);
std::string dirname(const std::string& path);
std::string basename(const std::string& path, const std::string& ext = "");
std::string extname(const std::string& path);
bool is_absolute(const std::string& path);
}  // namespace pathops

}  // namespace qv::platform
