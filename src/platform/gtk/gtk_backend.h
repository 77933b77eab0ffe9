#pragma once
// The real window shell: GTK 3 windows, each holding one WebKitGTK 4.1 web view.
//
// Pages get their scripts as user scripts of the main frame at document start, talk to native
// code through the page channel (page_channel.h and its web-process extension in
// web_extension/), and are evaluated into with webkit_web_view_evaluate_javascript. The GTK main loop runs on the thread that calls
// run_loop(), which must be the thread that created the backend (the process's main thread).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace qv::platform {

// How the application names itself to the desktop.
struct GtkDesktopIdentity {
  // The program name and both parts of every window's WM_CLASS (the Wayland app id too): the
  // application's desktop entry id without ".desktop", which the entry's StartupWMClass names,
  // so that a taskbar puts the windows under the entry. The web view's data and caches are
  // kept in the XDG data and cache folders under this name. Empty: the toolkit's defaults.
  std::string program_name;
  std::string application_name;  // the name the desktop shows for the program
  // PNG files of the windows' icon list (one per size); the About dialog's logo is the one
  // nearest to 128 pixels. Files that cannot be read are left out.
  std::vector<std::filesystem::path> icon_files;
};

// When the display connection is lost (an X server that ends, as at the end of a session),
// the host's on_display_lost runs the exit work and the process ends with this status.
inline constexpr int DISPLAY_LOST_STATUS = 1;

std::shared_ptr<Backend> make_gtk_backend(GtkDesktopIdentity identity = {});

}  // namespace qv::platform
