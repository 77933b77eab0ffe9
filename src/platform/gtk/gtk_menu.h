#pragma once
// The application menu on GTK 3: every window gets a GtkMenuBar above its page, built from
// the installed AppMenu; the bar takes the window's width and never widens it. The items'
// shortcuts are shown in their labels and matched here (also in full screen, where the bar is
// hidden). A key press goes to the page first; only a key that the page leaves alone reaches
// the shortcuts and mnemonics, so that a page's own use of a shortcut wins over the menu's.
// One popup is open at a time; it closes when its window hides, is minimized or goes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "platform/backend.h"

namespace qv::platform {

// The colour of text drawn on c that stays readable: light on a dark colour, dark on a light
// one (a CSS colour).
const char* text_colour_on(const Rgba& c);

class GtkMenus {
 public:
  GtkMenus();
  ~GtkMenus();
  GtkMenus(const GtkMenus&) = delete;
  GtkMenus& operator=(const GtkMenus&) = delete;

  // Installs the menu in every attached window and in those attached later (UI thread).
  Result<void> install(AppMenu menu, MenuHandler handler);

  // Gives the window its menu bar (once a menu is installed) above the page and the key
  // handling; returns the widget that the window holds (UI thread, before the window is
  // first shown). A bar on a window of its own colour takes that colour, with titles that
  // stay readable on it.
  GtkWidget* attach(GtkWindow* window, WebKitWebView* view, const std::optional<Rgba>& background);

  // Pops the entries up over the window at (x, y), logical pixels from the top-left corner of
  // its page, or at the pointer; handler hears the chosen item (UI thread).
  Result<void> popup(GtkWindow* window, WebKitWebView* view, std::vector<MenuEntry> entries,
                     std::optional<std::pair<double, double>> at, MenuHandler handler);

  // Closes the open popup, if any (UI thread).
  void close_popup();

  // The height the window's menu bar takes above the page (0 without a bar).
  int bar_height(GtkWindow* window) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The GDK key value and modifiers of an accelerator; false when GTK cannot take it.
bool gtk_accelerator_of(const MenuAccelerator& accelerator, guint* key, GdkModifierType* mods);

}  // namespace qv::platform
