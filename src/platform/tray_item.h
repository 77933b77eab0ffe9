#pragma once
// Internal: tray icons on the session bus, spoken over GDBus directly. Every item of the
// process shares one bus connection of the tray's own (so an icon costs no file descriptor):
// each item is a status notifier item (org.kde.StatusNotifierItem) at an object path of its
// own, "/StatusNotifierItem/<n>", with its menu exported over com.canonical.dbusmenu at
// "<that path>/Menu", and registers itself with the tray host's watcher
// (org.kde.StatusNotifierWatcher) by that path, so the watcher knows it as the connection's
// unique name with the path.
//
// Items register whenever a watcher is on the bus: at once when there is one, else as soon as
// one appears (the watcher's name is watched while any item is shown), and again after a
// watcher restarted. The watcher protocol has no way to take one item back: a watcher drops an
// item when its connection leaves the bus. So when an item is hidden or stopped, the tray's
// connection is replaced (once for every run of such changes): the watchers drop every item of
// the old one, and the items still shown register again from the new one. The connection is
// made while some item is shown and closed when none is. Everything runs on the UI thread,
// whose GLib main context dispatches the bus's calls and answers; nothing here waits for the
// bus.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/page_image.h"

namespace qv::platform {

// One entry of the exported menu. The root (id 0) holds the top-level entries.
struct TrayMenuEntry {
  std::int32_t id = 0;
  bool separator = false;
  std::string label;  // "_" marks the access key
  bool enabled = true;
  std::optional<bool> checked;        // a check item: its state
  std::shared_ptr<const std::vector<std::uint8_t>> icon_png;  // PNG; null: none
  std::vector<std::string> shortcut;  // e.g. {"Control", "S"}; empty: none
  bool submenu = false;               // opens children
  std::vector<TrayMenuEntry> children;
};

// What the item shows.
struct TrayItemLook {
  std::string id;          // the item's Id
  std::string title;       // the item's Title
  std::string tooltip;     // the tooltip's title; empty: none
  std::string icon_name;   // a theme icon name, or a file's stem inside icon_theme_path
  std::string icon_theme_path;
  std::shared_ptr<const RgbaImage> icon;  // also sent as the item's pixmap; null: none
  bool item_is_menu = false;  // the host shows the menu on a primary click
};

class TrayItem : public std::enable_shared_from_this<TrayItem> {
 public:
  struct Handlers {
    // "Left" (Activate), "Middle" (SecondaryActivate) or "Right" (ContextMenu), at the
    // position the host gives (screen coordinates).
    std::function<void(const std::string& button, std::int32_t x, std::int32_t y)> clicked;
    // The menu entry of that id was chosen.
    std::function<void(std::int32_t id)> menu_chosen;
    // The menu as it stands (the root entry, id 0); null: none. Read for every menu call of
    // the host, so it should be kept until the menu changes.
    std::function<std::shared_ptr<const TrayMenuEntry>()> menu;
  };

  TrayItem(TrayItemLook look, Handlers handlers);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Shows (connects and registers) or hides (leaves the bus) the item.
  void set_visible(bool visible);
  bool visible() const { return visible_; }
  // New looks; the host is told what changed.
  void set_look(TrayItemLook look);
  // The menu changed (its layout is read again through Handlers::menu).
  void menu_changed();
  // Leaves the bus for good.
  void stop();

  // Where a host finds the item while it is on the bus: the tray connection's unique name
  // (empty while hidden or not yet exported) and the item's object path.
  std::string bus_name() const;
  const std::string& object_path() const { return path_; }
  // The memory its pixmap (the icon in the bus's pixel order) keeps.
  std::size_t pixmap_bytes() const;

 private:
  friend class TrayBus;
  struct Link;
  // The tray's connection is there (again): the item's objects go onto it.
  void export_on(GDBusConnection* connection);
  // Its objects leave the connection (before it is closed, or when the item is hidden); false
  // when they were not on one.
  bool unexport();
  void emit(const char* path, const char* interface, const char* signal, GVariant* args);

  static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* args, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* name, GError** error, gpointer data);
  void handle_item_call(const std::string& method, GVariant* args,
                        GDBusMethodInvocation* invocation);
  void handle_menu_call(const std::string& method, GVariant* args,
                        GDBusMethodInvocation* invocation);
  GVariant* item_property(const std::string& name) const;
  GVariant* menu_property(const std::string& name) const;

  TrayItemLook look_;
  GVariant* pixmap_ = nullptr;  // the icon as the item's pixmaps, made once per icon
  Handlers handlers_;
  bool visible_ = false;
  bool stopped_ = false;
  const std::string path_, menu_path_;
  // The connection it is exported on; generation_ tells calls for an earlier export apart.
  std::uint64_t generation_ = 0;
  GDBusConnection* connection_ = nullptr;
  unsigned item_object_ = 0, menu_object_ = 0;
  std::uint32_t menu_revision_ = 1;
};

}  // namespace qv::platform
