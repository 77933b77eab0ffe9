#pragma once
// The look of the application's title bars on GTK 3. A window of its own colour gets a header
// bar in that colour: the window's title and the window buttons' glyphs are drawn in a colour
// that reads on it (light on a dark bar, dark on a light one) in every state of the buttons
// (normal, under the pointer, pressed) and of the window (focused or in the background), where
// the toolkit's theme would draw them for its own light bar. The application's dialogs (About)
// take the title bar of the window they belong to.
#include <gtk/gtk.h>

#include <optional>

#include "platform/backend.h"

namespace qv::platform {

// Gives window a header bar with its title (following every change of the window's title) and
// the window buttons, in background's colour when one is given, else the theme's (UI thread,
// before the window is first shown).
void give_title_bar(GtkWindow* window, const std::optional<Rgba>& background);

// Gives dialog the same title bar as parent has (give_title_bar in the same colour); nothing when
// parent has none of its own colour. UI thread, before the dialog is shown.
void dress_dialog_like(GtkWindow* dialog, GtkWindow* parent);

}  // namespace qv::platform
