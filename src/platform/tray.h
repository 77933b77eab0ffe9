#pragma once
// Internal: the platform's tray component, "plugin:tray|…": tray icons that pages make, each a
// resource of the page's document (so "plugin:resources|close" removes it, and it goes with
// its document), shown on the session bus through TrayItem (tray_item.h).
//
//   new {options: {id?, icon?, menu?, tooltip?, title?, tempDirPath?, iconAsTemplate?,
//                  menuOnLeftClick? | showMenuOnLeftClick?}, handler?}
//                                   -> [rid, id]; the id is made up when none is given and
//                                      must not be one of the document's live tray icons
//   get_by_id {id}                  -> the rid of the document's tray icon of that id, or null
//   remove_by_id {id}               -> null; removes it (nothing when there is none)
//   set_icon {rid, icon}            icon: an image argument (page_image.h: an image rid, a file
//                                   path, encoded bytes, raw pixels) or null for the
//                                   application's own icon
//   set_icon_with_as_template {rid, icon, asTemplate}
//                                   as set_icon (template icons are a macOS look: ignored)
//   set_icon_as_template {rid, asTemplate}   null, no effect
//   set_menu {rid, menu}            menu: a menu rid (or [rid, kind]) of the document, or null
//   set_tooltip {rid, tooltip}, set_title {rid, title}   a text or null, cut to TRAY_TEXT_CHARS
//                                   characters
//   set_visible {rid, visible}
//   set_temp_dir_path {rid, path}   the absolute folder its icon files go to (made when
//                                   missing), null for the default: the user's cache folder,
//                                   <cache>/<bundle id>/tray-icons
//   set_show_menu_on_left_click {rid, onLeft}
//                                   whether a primary click opens the menu (default true)
// Every command with a rid answers null, or RESOURCE_NOT_FOUND for a rid that is not a tray
// icon of the calling document.
//
// Events: a click on the icon that the tray host reports runs the new command's handler
// callback in the page with
//   {"type": "Click", "id": <tray id>, "position": {"x", "y"}, "button": "Left" | "Middle" |
//    "Right", "buttonState": "Up"}
// and a menu item chosen in the tray's menu reaches the menu's own callback (page_menu.h).
#include <cstddef>
#include <memory>

#include "platform/plugin.h"

namespace qv::platform {

inline constexpr const char* TRAY_COMPONENT = "tray";
inline constexpr const char* TRAY_ID_TAKEN = "a tray icon with the id {} exists already";
inline constexpr const char* TRAY_FOLDER_NOT_ABSOLUTE = "the folder {} is not an absolute path";
inline constexpr const char* TRAY_FOLDER_NOT_MADE = "the folder {} could not be made: {}";
inline constexpr const char* TRAY_MENU_NOT_A_MENU = "resource {} is not a menu";
// The most characters of a tray icon's id, title and tooltip.
inline constexpr std::size_t TRAY_TEXT_CHARS = 256;
inline constexpr const char* TRAY_ID_TOO_LONG = "a tray icon's id may have at most {} characters";

std::shared_ptr<Plugin> make_tray_plugin();

}  // namespace qv::platform
