#pragma once
// The start-at-login facility. While start at login is on, an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) starts the resolved executable with the given
// arguments when the user logs in.
//
// Page commands ("plugin:autostart|..."):
//   enable      creates the folder (with missing parents) and writes the entry, replacing an
//               earlier one
//   disable     removes the entry when it exists
//   is_enabled  whether the entry exists and the desktop's own settings have not turned it
//               off (Hidden=true or X-GNOME-Autostart-enabled=false in it)
// A failure to create the folder, write or remove the file is the command's error, and so is
// a program path that an entry cannot name (enable writes nothing then).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugin.h"

namespace qv::platform {

inline constexpr const char* AUTOSTART_COMPONENT = "autostart";

struct AutostartOptions {
  std::string name;               // the entry's name and file name
  std::vector<std::string> args;  // after the executable
  // The program the entry starts; empty: this program (resolved_executable()).
  std::filesystem::path executable;
  // The theme icon the entry names (the one the deep-link facility installs); empty: none.
  std::string icon_name{};
};

std::shared_ptr<Plugin> make_autostart_plugin(AutostartOptions options);

// The autostart entry that starts executable with args.
std::string autostart_entry_text(const AutostartOptions& options,
                                 const std::filesystem::path& executable);
// Whether an autostart entry's text leaves it on: false when its [Desktop Entry] group says
// Hidden=true or X-GNOME-Autostart-enabled=false (also as 1 and 0).
bool autostart_entry_enabled(std::string_view text);
// <config folder>/autostart/<name>.desktop
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_folder,
                                           const std::string& name);

// The launch-agent property list of the same entry, the form the macOS login launcher reads
// from ~/Library/LaunchAgents/<name>.plist. Built for its format only: nothing writes it here.
std::string launch_agent_file_text(const std::string& name,
                                   const std::vector<std::string>& program_arguments);

}  // namespace qv::platform
