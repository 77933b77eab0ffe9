#pragma once
// The application menu: submenus of items made here, installed as the menu bar of every
// window, and app-wide listeners that hear which item the user chose.
//
//   SubmenuBuilder view(ctx, "View");
//   view.item(make_menu_item(ctx, "reload", "Reload Page", true, "Cmd+R"))
//       .separator()
//       .item(make_standard_menu_item(ctx, StandardMenuItem::ToggleFullScreen));
//   auto submenu = view.build();           // the first error met, in item order
//   install_app_menu(ctx, {*submenu});
//   listen_menu_events(ctx, [](const AppContext& ctx, const std::string& id) { ... });
//
// Accelerator texts: modifiers and a key joined by "+", e.g. "Cmd+R", "Shift+Cmd+Z",
// "Alt+Cmd+H", "F11". "Cmd" (also "Command", "CmdOrCtrl", "CommandOrControl") is the primary
// modifier, Ctrl here; "Ctrl"/"Control", "Shift", "Alt"/"Option" and "Super"/"Meta" name the
// others. A text that cannot be read leaves the item without a shortcut; it is no error.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.h"
#include "platform/backend.h"
#include "support/result.h"

namespace qv::platform {

// Every id that the window shell gives its own items and submenus begins with this.
inline constexpr std::string_view RESERVED_MENU_ID_PREFIX = "standard:";

inline constexpr const char* MENU_ITEM_WITHOUT_ID = "a menu item needs an id";
inline constexpr const char* MENU_ID_RESERVED = "the menu item id {} is reserved for the window shell's own items";
inline constexpr const char* MENU_ID_TWICE = "the menu item id {} is used twice";

// The accelerator that text names, or nothing when it cannot be read.
std::optional<MenuAccelerator> parse_accelerator(std::string_view text);

// The label with its "&" access-key marks in a toolkit's form: "&x" becomes marker + "x",
// "&&" a literal "&", a literal marker is doubled, and a "&" with nothing after it is dropped.
std::string access_key_label(std::string_view label, char marker);

// The id the shell gives a standard item of that kind.
std::string standard_menu_item_id(StandardMenuItem kind);

// A clickable item. Errors: an empty id, an id with the reserved prefix.
Result<MenuEntry> make_menu_item(const AppContext& ctx, std::string id, std::string text,
                                 bool enabled, std::string_view accelerator);
// Whether the standard item's work has a counterpart on this desktop (Services, Hide Others
// and Show All have none).
bool standard_menu_item_works_here(StandardMenuItem kind);

// A standard item by kind, with the shell's label ("{}" in it is the application's name) and
// shortcut; disabled where its work has no counterpart here.
Result<MenuEntry> make_standard_menu_item(const AppContext& ctx, StandardMenuItem kind,
                                          AboutDescription about = {});

class SubmenuBuilder {
 public:
  SubmenuBuilder(const AppContext& ctx, std::string title);
  // Appends the item, or keeps its error for build().
  SubmenuBuilder& item(Result<MenuEntry> entry);
  SubmenuBuilder& separator();
  // The submenu (enabled), or the first error met.
  Result<Submenu> build();

 private:
  AppContext ctx_;
  Submenu submenu_;
  std::optional<std::string> error_;
};

// The rule every menu follows for the standard Quit item (the application's menu, a page's
// bar or popup, the tray's menu): choosing it ends the application (exit_app). True when
// item_id is Quit's (standard_menu_item_id). The other standard items do their own work.
bool quit_if_chosen(const AppContext& ctx, std::string_view item_id);

// The menu bar of those submenus, left to right, with the application's name and version for
// its About item to show where the item names none.
AppMenu make_app_menu(const AppContext& ctx, std::vector<Submenu> submenus);

// Makes the menu bar from the submenus, left to right, and installs it as the application
// menu (a menu installed before is released). The shell numbers the submenus' ids. Errors: an
// id used twice, the window shell's own (the UI loop gone).
Result<void> install_app_menu(const AppContext& ctx, std::vector<Submenu> submenus);

// Installs the application menu that install_app_menu last installed once more, after a page's
// menu stood in its place; without one, an empty menu bar. UI thread.
Result<void> restore_app_menu(const AppContext& ctx);

// Called on the UI thread with the app context and the id of every custom item the user
// chooses. The standard items do their own work and reach no listener. The listeners are kept
// among the application's event listeners (events.h).
using MenuEventHandler = std::function<void(const AppContext& ctx, const std::string& item_id)>;
// The event of those listeners (the item's id as its payload text). check_event_name refuses
// the name, so that no page can emit it or listen to it.
inline constexpr const char* MENU_CHOICE_EVENT = "menu item chosen";
void listen_menu_events(const AppContext& ctx, MenuEventHandler handler);

}  // namespace qv::platform
