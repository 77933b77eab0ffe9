#pragma once
// How the application names itself to the desktop (GtkDesktopIdentity): program name, window
// class, icons, and where the web view keeps the page's data.
#include "platform/gtk/gtk_backend.h"

namespace qv::platform {

// Before the toolkit starts.
void apply_program_name(const GtkDesktopIdentity& identity);
// Once the toolkit has started, before the first window.
void apply_desktop_identity(const GtkDesktopIdentity& identity);

}  // namespace qv::platform
