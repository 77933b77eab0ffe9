#pragma once
// Internal: one tray icon on the session bus, spoken over GDBus directly: a status notifier
// item (org.kde.StatusNotifierItem at /StatusNotifierItem) with its menu exported over
// com.canonical.dbusmenu at /MenuBar, on a bus connection of the item's own under the name
// "org.kde.StatusNotifierItem-<pid>-<n>".
//
// The item registers itself with the tray host's watcher (org.kde.StatusNotifierWatcher)
// whenever one is on the bus: at once when there is one, else as soon as one appears (the
// watcher's name is watched for as long as the item is shown), and again after a watcher
// restarted. A hidden item has no connection: its name leaves the bus, so every watcher drops
// it, and showing it again connects afresh. Everything runs on the UI thread, whose GLib main
// context dispatches the bus's calls and answers; nothing here waits for the bus.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// One entry of the exported menu. The root (id 0) holds the top-level entries.
struct TrayMenuEntry {
  std::int32_t id = 0;
  bool separator = false;
  std::string label;  // "_" marks the access key
  bool enabled = true;
  std::optional<bool> checked;        // a check item: its state
  std::vector<std::uint8_t> icon_png;  // empty: none
  std::vector<std::string> shortcut;  // e.g. {"Control", "S"}; empty: none
  bool submenu = false;               // opens children
  std::vector<TrayMenuEntry> children;
};

// What the item shows. Pixels are RGBA rows, top to bottom.
struct TrayItemLook {
  std::string id;          // the item's Id
  std::string title;       // the item's Title
  std::string tooltip;     // the tooltip's title; empty: none
  std::string icon_name;   // a theme icon name, or a file's stem inside icon_theme_path
  std::string icon_theme_path;
  std::vector<std::uint8_t> icon_rgba;  // also sent as the item's pixmap; empty: none
  std::uint32_t icon_width = 0, icon_height = 0;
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
    // The menu as it stands (the root entry).
    std::function<TrayMenuEntry()> menu;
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

  // The bus name of the present connection (empty while hidden or not yet connected).
  const std::string& bus_name() const { return bus_name_; }

 private:
  struct Link;
  void connect();
  void disconnect();
  void on_connected(GDBusConnection* connection);
  void try_register();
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
  Handlers handlers_;
  bool visible_ = false;
  bool stopped_ = false;
  // The present connection's state; generation_ tells answers of an earlier one apart.
  std::uint64_t generation_ = 0;
  GDBusConnection* connection_ = nullptr;
  std::string bus_name_;
  unsigned item_object_ = 0, menu_object_ = 0, name_owner_ = 0, watcher_watch_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  std::uint32_t menu_revision_ = 1;
};

}  // namespace qv::platform
