/*
 * Builds the application menu with four submenus and routes its clicks. build_app_menu assembles
 * the app, Edit, View and Window submenus from standard items and six custom ones, installs them,
 * then registers handle_menu_command as the listener. The handler turns a clicked id into a script
 * run in the main window's page (reload, back, forward) or into a new zoom level kept in
 * ZOOM_PERCENT and applied to that page.
 */
#include "desktop/menu.h"

#include <array>
#include <string_view>

#include "desktop/main_window.h"
#include "platform/menu.h"

namespace qv::desktop {

// Changes only through handle_menu_command and is read again on each zoom click, so steps
// accumulate: 100, then In twice, gives 120.
std::uint32_t ZOOM_PERCENT = ZOOM_DEFAULT_PERCENT;

namespace {

using platform::StandardMenuItem;

constexpr const char* APP_SUBMENU_TITLE = "Quorvane";
constexpr const char* EDIT_SUBMENU_TITLE = "Edit";
constexpr const char* VIEW_SUBMENU_TITLE = "View";
constexpr const char* WINDOW_SUBMENU_TITLE = "Window";

// One custom entry; id is what the menu event reports and what handle_menu_command compares
// against.
struct CustomItem {
  std::string_view id;
  std::string_view text;
  std::string_view accelerator;
  std::string_view script;  // empty for the zoom items
};

constexpr CustomItem ZOOM_RESET{"zoom-reset", "Actual Size", "Cmd+0", ""};
constexpr CustomItem ZOOM_IN{"zoom-in", "Zoom In", "Cmd+=", ""};
constexpr CustomItem ZOOM_OUT{"zoom-out", "Zoom Out", "Cmd+-", ""};
constexpr CustomItem RELOAD{"reload", "Reload Page", "Cmd+R", "location.reload()"};
constexpr CustomItem BACK{"back", "Back", "Cmd+[", "history.back()"};
constexpr CustomItem FORWARD{"forward", "Forward", "Cmd+]", "history.forward()"};
constexpr std::array<const CustomItem*, 3> PAGE_SCRIPT_ITEMS = {&RELOAD, &BACK, &FORWARD};

Result<platform::MenuEntry> make_item(const platform::AppContext& app, const CustomItem& item) {
  return platform::make_menu_item(app, std::string(item.id), std::string(item.text), true,
                                  item.accelerator);
}

Result<platform::MenuEntry> standard(const platform::AppContext& app, StandardMenuItem kind) {
  return platform::make_standard_menu_item(app, kind);
}

// Gives the next level from id and the current z, clamped to 50..200. In: 190 gives 200, and 200
// stays 200. Out: 60 gives 50, and 50 stays 50; the z < step test keeps the unsigned subtraction
// from wrapping. Any other id resets to 100.
std::uint32_t zoomed(std::string_view id, std::uint32_t z) {
  if (id == ZOOM_IN.id) {
    std::uint32_t up = z + ZOOM_STEP_PERCENT;
    return up >= ZOOM_MAX_PERCENT ? ZOOM_MAX_PERCENT : up;
  }
  if (id == ZOOM_OUT.id) {
    std::uint32_t down = z < ZOOM_STEP_PERCENT ? 0 : z - ZOOM_STEP_PERCENT;
    return down <= ZOOM_MIN_PERCENT ? ZOOM_MIN_PERCENT : down;
  }
  return ZOOM_DEFAULT_PERCENT;
}

}  // namespace

Result<void> build_app_menu(const platform::AppContext& app) {
  platform::SubmenuBuilder app_menu(app, APP_SUBMENU_TITLE);
  app_menu.item(platform::make_standard_menu_item(app, StandardMenuItem::About, platform::AboutDescription{}))
      .separator()
      .item(standard(app, StandardMenuItem::Services))
      .separator()
      .item(standard(app, StandardMenuItem::Hide))
      .item(standard(app, StandardMenuItem::HideOthers))
      .item(standard(app, StandardMenuItem::ShowAll))
      .separator()
      .item(standard(app, StandardMenuItem::Quit));
  auto app_submenu = app_menu.build();
  // Each submenu is built and checked in turn; the first failure returns its error, and nothing is
  // installed.
  if (!app_submenu) return Error{app_submenu.error()};

  platform::SubmenuBuilder edit_menu(app, EDIT_SUBMENU_TITLE);
  edit_menu.item(standard(app, StandardMenuItem::Undo))
      .item(standard(app, StandardMenuItem::Redo))
      .separator()
      .item(standard(app, StandardMenuItem::Cut))
      .item(standard(app, StandardMenuItem::Copy))
      .item(standard(app, StandardMenuItem::Paste))
      .item(standard(app, StandardMenuItem::SelectAll));
  auto edit_submenu = edit_menu.build();
  if (!edit_submenu) return Error{edit_submenu.error()};

  // The six custom items are made first, then moved in display order: reload, back and forward,
  // then the zoom items.
  auto zoom_reset = make_item(app, ZOOM_RESET);
  auto zoom_in = make_item(app, ZOOM_IN);
  auto zoom_out = make_item(app, ZOOM_OUT);
  auto reload = make_item(app, RELOAD);
  auto back = make_item(app, BACK);
  auto forward = make_item(app, FORWARD);
  platform::SubmenuBuilder view_menu(app, VIEW_SUBMENU_TITLE);
  view_menu.item(std::move(reload))
      .item(std::move(back))
      .item(std::move(forward))
      .separator()
      .item(std::move(zoom_reset))
      .item(std::move(zoom_in))
      .item(std::move(zoom_out))
      .separator()
      .item(standard(app, StandardMenuItem::ToggleFullScreen));
  auto view_submenu = view_menu.build();
  if (!view_submenu) return Error{view_submenu.error()};

  platform::SubmenuBuilder window_menu(app, WINDOW_SUBMENU_TITLE);
  window_menu.item(standard(app, StandardMenuItem::Minimize))
      .separator()
      .item(standard(app, StandardMenuItem::CloseWindow));
  auto window_submenu = window_menu.build();
  if (!window_submenu) return Error{window_submenu.error()};

  auto installed = platform::install_app_menu(
      app, {std::move(*app_submenu), std::move(*edit_submenu), std::move(*view_submenu),
            std::move(*window_submenu)});
  // The listener is registered only after a successful install.
  if (!installed) return installed;
  platform::listen_menu_events(app, [](const platform::AppContext& ctx, const std::string& id) {
    handle_menu_command(ctx, id);
  });
  return {};
}

void handle_menu_command(const platform::AppContext& app, std::string id) {
  // A page-script id returns here whether or not the main window exists, so it never falls through
  // to the zoom branch.
  for (const CustomItem* item : PAGE_SCRIPT_ITEMS) {
    if (id != item->id) continue;
    auto window = platform::find_window(app, MAIN_WINDOW_LABEL);
    if (window) (void)platform::run_page_script(*window, std::string(item->script));
    return;
  }
  // Only the three zoom ids reach zoomed, so its reset branch is taken for zoom-reset alone.
  if (id != ZOOM_RESET.id && id != ZOOM_IN.id && id != ZOOM_OUT.id) return;
  ZOOM_PERCENT = zoomed(id, ZOOM_PERCENT);
  auto window = platform::find_window(app, MAIN_WINDOW_LABEL);
  // The percent becomes a factor: 110 is set as 1.1. The new level is stored even when the main
  // window is missing.
  if (window) platform::set_page_zoom(*window, ZOOM_PERCENT / 100.0);
}

}  // namespace qv::desktop
