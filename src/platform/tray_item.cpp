/*
 * Publishes tray icons on the session bus as StatusNotifierItem objects, each with a dbusmenu
 * object for its menu, all sharing one connection per process. TrayBus owns that connection:
 * show() records an item and, once connected, exports it and registers its path with the watcher.
 * hide() unexports at once and schedules a replacement of the connection, so that watchers drop
 * the item along with the old unique name. TrayItem answers property reads and method calls
 * through on_get and on_call, which reach the item through a Link holding a weak reference and the
 * export generation, so calls aimed at an earlier export or a stopped item get an error. Look and
 * menu changes become signals, and clicks and chosen menu entries run the item's handlers only
 * after the call is answered.
 */
#include "platform/tray_item.h"

#include <unistd.h>

#include <atomic>
#include <map>

namespace qv::platform {
namespace {

// The item and menu interface names decide which handlers on_call and on_get use; the watcher's
// bus name also serves as its interface name in register_item.
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// How long after an item is hidden the tray's connection is replaced (see TrayBus).
constexpr guint REPLACE_DELAY_MS = 200;

// GDBus checks incoming calls against these signatures, so the handlers below can unpack arguments
// with fixed formats. The order of the two interfaces fixes the indexes 0 and 1 used by export_on.
constexpr const char* INTERFACES_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process.
GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTERFACES_XML, nullptr);
  return info;
}

// Numbers the items' object paths within the process.
std::atomic<std::uint64_t> next_item{1};

// [(width, height, ARGB32 in network byte order)], or an empty list.
GVariant* pixmaps(const std::shared_ptr<const RgbaImage>& icon) {
  // Builds the a(iiay) list that IconPixmap reports: one entry for an image, none without one.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon && !icon->rgba.empty()) {
    const auto& rgba = icon->rgba;
    // The buffer is the same size as the RGBA data. Each 4-byte pixel is rotated from R,G,B,A to
    // A,R,G,B; for example, 10,20,30,255 becomes 255,10,20,30.
    auto* argb = static_cast<std::uint8_t*>(g_malloc(rgba.size()));
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb[i] = rgba[i + 3];
      argb[i + 1] = rgba[i];
      argb[i + 2] = rgba[i + 1];
      argb[i + 3] = rgba[i + 2];
    }
    // The variant owns argb and releases it with g_free when the variant goes.
    GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, rgba.size(), TRUE, g_free, argb);
    g_variant_builder_add(&list, "(ii@ay)", gint32(icon->width), gint32(icon->height), bytes);
  }
  return g_variant_builder_end(&list);
}

// PNG bytes as a byte array that refers to them (no copy until the message is written).
GVariant* png_bytes(const std::shared_ptr<const std::vector<std::uint8_t>>& png) {
  // A heap copy of the shared_ptr keeps the vector alive for as long as the variant points into
  // its bytes; the destroy callback deletes that copy.
  auto* held = new std::shared_ptr<const std::vector<std::uint8_t>>(png);
  return g_variant_new_from_data(G_VARIANT_TYPE("ay"), png->data(), png->size(), TRUE,
                                 [](gpointer data) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(data); },
                                 held);
}

// Depth-first search in preorder, so with duplicate ids the first match wins. An unknown id gives
// null, which callers turn into an error or skip.
const TrayMenuEntry* find_entry(const TrayMenuEntry& root, std::int32_t id) {
  if (root.id == id) return &root;
  for (const auto& child : root.children)
    if (const TrayMenuEntry* found = find_entry(child, id)) return found;
  return nullptr;
}

GVariant* entry_properties(const TrayMenuEntry& e) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Id 0 is the dbusmenu root; it only states that its children show as a submenu.
  if (e.id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  // A separator carries only its type, with no label or state.
  if (e.separator) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(e.label.c_str()));
  g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
  g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  // checked is optional: when it is absent there is no toggle at all, and when present it gives
  // state 1 or 0.
  if (e.checked) {
    g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(*e.checked ? 1 : 0));
  }
  if (e.icon_png && !e.icon_png->empty()) g_variant_builder_add(&props, "{sv}", "icon-data", png_bytes(e.icon_png));
  // The shortcut is one chord, a list of keys, wrapped in the list of chords that the aas type
  // needs: keys Control and Q become [["Control","Q"]].
  if (!e.shortcut.empty()) {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    for (const auto& k : e.shortcut) g_variant_builder_add(&keys, "s", k.c_str());
    GVariantBuilder chords;
    g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
    g_variant_builder_add_value(&chords, g_variant_builder_end(&keys));
    g_variant_builder_add(&props, "{sv}", "shortcut", g_variant_builder_end(&chords));
  }
  if (e.submenu) g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

// (id, properties, [children as variants]) down to depth levels below (-1: all).
GVariant* layout(const TrayMenuEntry& e, int depth) {
  // depth counts down by one per level, and a negative depth stays -1, so the whole tree is sent.
  // With depth 1 the result is the entry plus its direct children, whose own child lists are
  // empty.
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& child : e.children)
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1));
  // The @ takes the floating property dictionary into the tuple.
  return g_variant_new("(i@a{sv}av)", e.id, entry_properties(e), &children);
}

}  // namespace

// The tray's one connection to the session bus, shared by every item of the process (UI
// thread only; it lives as long as the process).
class TrayBus {
 public:
  // Created on first use and never deleted; the static callbacks below find the bus through get()
  // and carry no pointer of their own.
  static TrayBus& get() {
    static TrayBus* bus = new TrayBus;
    return *bus;
  }

  // The item is shown: exported and registered as soon as the connection and a watcher are there.
  void show(const std::shared_ptr<TrayItem>& item) {
    // Showing an item that is already listed does nothing.
    for (const auto& s : shown_)
      if (s.first == item.get()) return;
    // The raw pointer is the key because hide() receives only a pointer, including from the item's
    // destructor. The weak_ptr lets the bus reach the item without keeping it alive.
    shown_.emplace_back(item.get(), item);
    // While a replacement is pending, nothing is exported on the connection that is about to
    // close; the timer's reconnect picks the item up through live().
    if (connection_ && !replace_source_) {
      item->export_on(connection_);
      if (watcher_present_) register_item(*item);
    } else if (!connection_ && !connecting_) {
      connect();
    }
  }

  // The item is hidden, stopped or gone: its objects leave the bus at once, and the connection
  // is replaced soon, so that the watchers drop it.
  void hide(TrayItem* item) {
    // Removes the first entry for this item, if there is one.
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
      if (it->first != item) continue;
      shown_.erase(it);
      break;
    }
    // unexport() is true only if the item was exported on a connection; an item hidden before any
    // connection simply leaves the list.
    if (item->unexport()) replace_later();
  }

  std::string unique_name() const {
    const gchar* name = connection_ ? g_dbus_connection_get_unique_name(connection_) : nullptr;
    return name ? name : "";
  }

 private:
  // The items still shown (some may be gone already).
  std::vector<std::shared_ptr<TrayItem>> live() {
    // Drops entries whose items no longer exist while it collects strong references to the rest.
    std::vector<std::shared_ptr<TrayItem>> out;
    for (auto it = shown_.begin(); it != shown_.end();) {
      if (auto item = it->second.lock()) {
        out.push_back(std::move(item));
        ++it;
      } else {
        it = shown_.erase(it);
      }
    }
    return out;
  }

  // The address is looked up on a worker thread: without a session bus in the environment, the
  // lookup may start a bus launcher and wait for it.
  void connect() {
    // connecting_ keeps show() from starting a second attempt.
    connecting_ = true;
    // The generation travels on the heap through both callbacks. A drop_connection() in between
    // bumps generation_, and the stale answer is then discarded.
    auto* generation = new std::uint64_t(generation_);
    GTask* task = g_task_new(nullptr, nullptr, &TrayBus::on_address, generation);
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer, GCancellable*) {
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address) g_task_return_pointer(t, address, g_free);
      else g_task_return_error(t, error);
    });
    // Drops only this reference; the running thread holds its own.
    g_object_unref(task);
  }

  static void on_address(GObject*, GAsyncResult* result, gpointer data) {
    // Frees the generation on every return, except the release that hands it on to on_connection.
    std::unique_ptr<std::uint64_t> generation(static_cast<std::uint64_t*>(data));
    TrayBus& bus = get();
    GError* error = nullptr;
    auto* address = static_cast<gchar*>(g_task_propagate_pointer(G_TASK(result), &error));
    // Stale answer: connecting_ is left alone because drop_connection() has already reset it.
    if (*generation != bus.generation_) {
      g_clear_error(&error);
      g_free(address);
      return;
    }
    if (!address) {
      g_printerr("[tray] no session bus: %s\n", error ? error->message : "unknown error");
      g_clear_error(&error);
      // Clearing connecting_ lets a later show() try again.
      bus.connecting_ = false;
      return;
    }
    // As a message-bus connection it is given a unique name, which unique_name() and the watcher
    // see.
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &TrayBus::on_connection, generation.release());
    g_free(address);
  }

  static void on_connection(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::uint64_t> generation(static_cast<std::uint64_t*>(data));
    TrayBus& bus = get();
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    // The connection was made for an abandoned attempt, so it is closed rather than kept.
    if (*generation != bus.generation_) {
      if (connection) {
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
      }
      g_clear_error(&error);
      return;
    }
    bus.connecting_ = false;
    if (!connection) {
      g_printerr("[tray] cannot connect to the session bus: %s\n", error ? error->message : "unknown error");
      g_clear_error(&error);
      return;
    }
    bus.on_connected(connection);
  }

  void on_connected(GDBusConnection* connection) {
    auto items = live();
    // Every item was hidden or destroyed while the connection was being made, so the connection is
    // not kept.
    if (items.empty()) {
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
      return;
    }
    connection_ = connection;
    // The bus gone (its daemon ended): the items wait for the next connection.
    closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
      TrayBus& bus = get();
      bus.drop_connection();
      if (!bus.shown_.empty()) bus.connect();
    }), nullptr);
    // Objects are exported before the watcher is watched, so that a registration finds them
    // already present.
    for (auto& item : items) item->export_on(connection_);
    // One of the two handlers runs once the watcher's state is known. Each appearance registers
    // every live item again, so a restarted watcher learns about all of them.
    watcher_watch_ = g_bus_watch_name_on_connection(
        connection_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* c, const gchar*, const gchar*, gpointer) {
          TrayBus& bus = get();
          // Ignores callbacks from a connection that has since been replaced.
          if (c != bus.connection_) return;
          bus.watcher_present_ = true;
          for (auto& item : bus.live()) bus.register_item(*item);
        },
        [](GDBusConnection* c, const gchar*, gpointer) {
          TrayBus& bus = get();
          if (c == bus.connection_) bus.watcher_present_ = false;
        },
        nullptr, nullptr);
  }

  void register_item(TrayItem& item) {
    if (!connection_) return;
    // Only the object path is passed; the call comes from this connection's unique name.
    g_dbus_connection_call(connection_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item.object_path().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                             GError* error = nullptr;
                             GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (answer) g_variant_unref(answer);
                             // A closed error means the connection was dropped in the meantime, so
                             // it is not logged.
                             if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
                               g_printerr("[tray] the tray host refused the icon: %s\n", error->message);
                             g_clear_error(&error);
                           },
                           nullptr);
  }

  // Hides and removals that come in a run (a document's icons going, one command each) replace
  // the connection once, a moment after the first.
  void replace_later() {
    // At most one timer is pending. For example, three removals within 200 ms give a single
    // replacement 200 ms after the first.
    if (replace_source_) return;
    replace_source_ = g_timeout_add(
        REPLACE_DELAY_MS,
        [](gpointer) -> gboolean {
          TrayBus& bus = get();
          // Cleared first, so a hide that follows can schedule a new replacement.
          bus.replace_source_ = 0;
          bus.drop_connection();
          if (!bus.live().empty()) bus.connect();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  // Closing takes the connection's unique name off the bus: every watcher drops its items.
  void drop_connection() {
    // Bumping the generation makes pending connect callbacks discard their results.
    ++generation_;
    connecting_ = false;
    watcher_present_ = false;
    // Unexporting bumps each item's generation, so Links made for the old export fail. When no
    // connection exists, for example during an attempt, returning here abandons that attempt.
    for (auto& item : live()) item->unexport();
    if (!connection_) return;
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    watcher_watch_ = 0;
    // The closed handler is removed before the close, so this close does not trigger its
    // reconnect.
    g_signal_handler_disconnect(connection_, closed_handler_);
    closed_handler_ = 0;
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  std::vector<std::pair<TrayItem*, std::weak_ptr<TrayItem>>> shown_;  // in the order shown
  GDBusConnection* connection_ = nullptr;
  std::uint64_t generation_ = 0;  // tells answers for a connection let go apart
  bool connecting_ = false;
  // The id of the watch on the watcher's name, 0 when there is none.
  unsigned watcher_watch_ = 0;
  // Items are registered only while this is true.
  bool watcher_present_ = false;
  // The id of the pending replacement timer, 0 when there is none; while it is nonzero, show()
  // does not export.
  guint replace_source_ = 0;
  gulong closed_handler_ = 0;
};

// What a call of the bus needs to find its item: the item, if it still exists, and the
// export the call was made for.
struct TrayItem::Link {
  std::weak_ptr<TrayItem> item;
  // The item's generation_ at the time of export.
  std::uint64_t generation;
  std::shared_ptr<TrayItem> live() const {
    auto self = item.lock();
    // Null when the item has been destroyed, unexported or re-exported since (a different
    // generation), or stopped.
    return self && self->generation_ == generation && !self->stopped_ ? self : nullptr;
  }
  // The destroy callback given to register_object; each Link is freed when its object is
  // unregistered.
  static void drop(gpointer data) { delete static_cast<Link*>(data); }
};

// The pixmap is built once and sunk, so every IconPixmap read can share it. The number in the path
// is unique within the process.
TrayItem::TrayItem(TrayItemLook look, Handlers handlers)
    : look_(std::move(look)),
      pixmap_(g_variant_ref_sink(pixmaps(look_.icon))),
      handlers_(std::move(handlers)),
      path_("/StatusNotifierItem/" + std::to_string(next_item++)),
      menu_path_(path_ + "/Menu") {}

TrayItem::~TrayItem() {
  // Only a visible item is listed with the bus; hide() unexports it from there.
  if (visible_) TrayBus::get().hide(this);
  g_variant_unref(pixmap_);
}

void TrayItem::set_visible(bool visible) {
  // A stopped item ignores visibility changes, and setting the same value does nothing.
  if (stopped_ || visible == visible_) return;
  visible_ = visible;
  // shared_from_this needs the item to be owned by a shared_ptr.
  if (visible) TrayBus::get().show(shared_from_this());
  else TrayBus::get().hide(this);
}

// Stopping is permanent: set_visible returns early afterwards, and Link::live gives null.
void TrayItem::stop() {
  bool was_visible = visible_;
  stopped_ = true;
  visible_ = false;
  if (was_visible) TrayBus::get().hide(this);
}

// Empty while the item is not exported.
std::string TrayItem::bus_name() const { return connection_ ? TrayBus::get().unique_name() : ""; }

// The size of the RGBA data, 0 when there is no icon.
std::size_t TrayItem::pixmap_bytes() const { return look_.icon ? look_.icon->rgba.size() : 0; }

void TrayItem::set_look(TrayItemLook look) {
  // The comparisons come before the move. The icon counts as changed on a new name, a new theme
  // path or a different image pointer; pixel contents are not compared.
  bool icon = look.icon_name != look_.icon_name || look.icon_theme_path != look_.icon_theme_path ||
              look.icon != look_.icon;
  bool title = look.title != look_.title;
  bool tooltip = look.tooltip != look_.tooltip;
  // The pixmap is rebuilt only for a different image.
  if (look.icon != look_.icon) {
    g_variant_unref(pixmap_);
    pixmap_ = g_variant_ref_sink(pixmaps(look.icon));
  }
  look_ = std::move(look);
  // The signals carry no data; the host reads the properties again.
  if (icon) emit(path_.c_str(), ITEM_INTERFACE, "NewIcon", nullptr);
  if (title) emit(path_.c_str(), ITEM_INTERFACE, "NewTitle", nullptr);
  if (tooltip) emit(path_.c_str(), ITEM_INTERFACE, "NewToolTip", nullptr);
}

void TrayItem::menu_changed() {
  // The rising revision tells the host its layout is out of date; parent 0 means the whole tree.
  ++menu_revision_;
  emit(menu_path_.c_str(), MENU_INTERFACE, "LayoutUpdated", g_variant_new("(ui)", menu_revision_, 0));
}

void TrayItem::emit(const char* path, const char* interface, const char* signal, GVariant* args) {
  // Sinking and then unreffing frees a floating args that is not sent, so it does not leak.
  if (!connection_) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, args, nullptr);
}

void TrayItem::export_on(GDBusConnection* connection) {
  // Unexporting first avoids registering the path twice and bumps the generation that the new
  // Links record.
  unexport();
  connection_ = connection;
  // Both objects share one vtable, and on_call and on_get choose by interface name. There is no
  // setter, because every property is read-only.
  static const GDBusInterfaceVTable vtable = {&TrayItem::on_call, &TrayItem::on_get, nullptr, {}};
  GError* error = nullptr;
  item_object_ = g_dbus_connection_register_object(connection_, path_.c_str(), interfaces()->interfaces[0], &vtable,
                                                   new Link{weak_from_this(), generation_}, &Link::drop, &error);
  if (!item_object_) {
    g_printerr("[tray] cannot export the status item: %s\n", error->message);
    g_clear_error(&error);
  }
  // error was cleared above, so it can be reused here.
  menu_object_ = g_dbus_connection_register_object(connection_, menu_path_.c_str(), interfaces()->interfaces[1],
                                                   &vtable, new Link{weak_from_this(), generation_}, &Link::drop,
                                                   &error);
  if (!menu_object_) {
    g_printerr("[tray] cannot export the tray menu: %s\n", error->message);
    g_clear_error(&error);
  }
}

bool TrayItem::unexport() {
  // The generation is bumped even when nothing was exported. The result is false in that case.
  ++generation_;
  if (!connection_) return false;
  if (item_object_) g_dbus_connection_unregister_object(connection_, item_object_);
  if (menu_object_) g_dbus_connection_unregister_object(connection_, menu_object_);
  item_object_ = menu_object_ = 0;
  connection_ = nullptr;
  return true;
}

void TrayItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                       GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
  // self is a strong reference held for the whole call, so a handler that drops the item's last
  // owner does not destroy it in the middle.
  auto self = static_cast<Link*>(data)->live();
  if (!self) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                               "the tray icon is gone");
    return;
  }
  if (g_strcmp0(interface, ITEM_INTERFACE) == 0) self->handle_item_call(method, args, invocation);
  else self->handle_menu_call(method, args, invocation);
}

GVariant* TrayItem::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                           GError** error, gpointer data) {
  auto self = static_cast<Link*>(data)->live();
  GVariant* value = nullptr;
  // A gone item and an unknown name both end in UnknownProperty.
  if (self) value = g_strcmp0(interface, ITEM_INTERFACE) == 0 ? self->item_property(name) : self->menu_property(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

void TrayItem::handle_item_call(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
  // The handler may change or drop this item: answer first.
  std::string button = method == "Activate" ? "Left" : method == "SecondaryActivate" ? "Middle"
                       : method == "ContextMenu" ? "Right" : "";
  gint32 x = 0, y = 0;
  // Only the three click methods carry coordinates; Scroll is answered and otherwise ignored.
  if (!button.empty()) g_variant_get(args, "(ii)", &x, &y);
  // Answered before the handler runs, because the handler may change or drop this item.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (!button.empty() && handlers_.clicked) handlers_.clicked(button, x, y);
}

GVariant* TrayItem::item_property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(look_.id.c_str());
  if (name == "Title") return g_variant_new_string(look_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(look_.icon_name.c_str());
  if (name == "IconThemePath") return g_variant_new_string(look_.icon_theme_path.c_str());
  // Returns its own reference, so pixmap_ survives when GDBus releases the value.
  if (name == "IconPixmap") return g_variant_ref(pixmap_);
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(nullptr);
  if (name == "ToolTip") {
    // The fields are icon name, icon pixmaps, title and description. The tooltip text fills the
    // title, and the rest are empty.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), look_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(look_.item_is_menu);
  if (name == "Menu") return g_variant_new_object_path(menu_path_.c_str());
  return nullptr;
}

GVariant* TrayItem::menu_property(const std::string& name) const {
  // Reports version 3 of the dbusmenu interface.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

void TrayItem::handle_menu_call(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
  // A default-built entry serves as the root when there is no menu handler or it returns null.
  static const TrayMenuEntry none;
  // held keeps the menu snapshot alive for the whole call.
  std::shared_ptr<const TrayMenuEntry> held = handlers_.menu ? handlers_.menu() : nullptr;
  const TrayMenuEntry& root = held ? *held : none;
  if (method == "GetLayout") {
    gint32 parent = 0, depth = -1;
    // The requested property names are ignored: every property is always sent.
    g_variant_get(args, "(ii@as)", &parent, &depth, nullptr);
    const TrayMenuEntry* from = find_entry(root, parent);
    if (!from) {
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "no such menu entry");
    }
    // The revision lets the host match this layout to its LayoutUpdated signal.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", menu_revision_, layout(*from, depth)));
  } else if (method == "GetGroupProperties") {
    // Ids of unknown entries are silently left out of the answer.
    GVariantIter* ids = nullptr;
    g_variant_get(args, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_loop(ids, "i", &id))
      if (const TrayMenuEntry* e = find_entry(root, id)) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(*e));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(args, "(i&s)", &id, &name);
    const TrayMenuEntry* e = find_entry(root, id);
    // Sinks the built dictionary, because the lookup returns a new reference and the dictionary is
    // then released.
    GVariant* props = e ? g_variant_ref_sink(entry_properties(*e)) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props) g_variant_unref(props);
    // Errors for an unknown entry or an unset property, such as label on a separator.
    if (!value) {
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "no such property");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (method == "Event" || method == "EventGroup") {
    std::vector<std::int32_t> chosen, unknown;
    // Only a clicked event on a known non-root entry counts; other events are ignored. Unknown ids
    // are collected for EventGroup's error list, while Event reports nothing for them.
    auto one = [&](gint32 id, const gchar* event) {
      if (!find_entry(root, id)) unknown.push_back(id);
      else if (g_strcmp0(event, "clicked") == 0 && id != 0) chosen.push_back(id);
    };
    if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      one(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(args, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) one(id, event);
      g_variant_iter_free(events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (auto id2 : unknown) g_variant_builder_add(&errors, "i", id2);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    }
    // After the answer: the choice may change or drop this item (held by on_call meanwhile).
    for (auto id : chosen)
      if (handlers_.menu_chosen) handlers_.menu_chosen(id);
  } else if (method == "AboutToShow") {
    // FALSE says the layout is current, so the host need not fetch it again.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    // Both lists are empty: no updates are needed and there are no errors.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    // Any other method is answered with UnknownMethod.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }
}

}  // namespace qv::platform
