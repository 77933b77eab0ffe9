#include "platform/tray_item.h"

#include <unistd.h>

#include <atomic>
#include <map>

namespace qv::platform {
namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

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

GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTERFACES_XML, nullptr);
  return info;
}

// Numbers the item's bus names within the process.
std::atomic<std::uint64_t> next_name{1};

// [(width, height, ARGB32 in network byte order)], or an empty list.
GVariant* pixmaps(const TrayItemLook& look) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!look.icon_rgba.empty()) {
    std::vector<std::uint8_t> argb(look.icon_rgba.size());
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
      argb[i] = look.icon_rgba[i + 3];
      argb[i + 1] = look.icon_rgba[i];
      argb[i + 2] = look.icon_rgba[i + 1];
      argb[i + 3] = look.icon_rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", gint32(look.icon_width), gint32(look.icon_height), bytes);
  }
  return g_variant_builder_end(&list);
}

const TrayMenuEntry* find_entry(const TrayMenuEntry& root, std::int32_t id) {
  if (root.id == id) return &root;
  for (const auto& child : root.children)
    if (const TrayMenuEntry* found = find_entry(child, id)) return found;
  return nullptr;
}

GVariant* entry_properties(const TrayMenuEntry& e) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (e.id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  if (e.separator) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(e.label.c_str()));
  g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
  g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  if (e.checked) {
    g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(*e.checked ? 1 : 0));
  }
  if (!e.icon_png.empty()) {
    g_variant_builder_add(&props, "{sv}", "icon-data",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, e.icon_png.data(), e.icon_png.size(), 1));
  }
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
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& child : e.children)
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1));
  return g_variant_new("(i@a{sv}av)", e.id, entry_properties(e), &children);
}

}  // namespace

// What an answer of the bus needs to find its item: the item, if it still exists, and the
// connection the call was made for.
struct TrayItem::Link {
  std::weak_ptr<TrayItem> item;
  std::uint64_t generation;
  std::shared_ptr<TrayItem> live() const {
    auto self = item.lock();
    return self && self->generation_ == generation && !self->stopped_ ? self : nullptr;
  }
  static void drop(gpointer data) { delete static_cast<Link*>(data); }
};

TrayItem::TrayItem(TrayItemLook look, Handlers handlers)
    : look_(std::move(look)), handlers_(std::move(handlers)) {}

TrayItem::~TrayItem() { disconnect(); }

void TrayItem::set_visible(bool visible) {
  if (stopped_ || visible == visible_) return;
  visible_ = visible;
  if (visible) connect();
  else disconnect();
}

void TrayItem::stop() {
  stopped_ = true;
  visible_ = false;
  disconnect();
}

void TrayItem::set_look(TrayItemLook look) {
  bool icon = look.icon_name != look_.icon_name || look.icon_theme_path != look_.icon_theme_path ||
              look.icon_rgba != look_.icon_rgba;
  bool title = look.title != look_.title;
  bool tooltip = look.tooltip != look_.tooltip;
  look_ = std::move(look);
  if (icon) emit(ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr);
  if (title) emit(ITEM_PATH, ITEM_INTERFACE, "NewTitle", nullptr);
  if (tooltip) emit(ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
}

void TrayItem::menu_changed() {
  ++menu_revision_;
  emit(MENU_PATH, MENU_INTERFACE, "LayoutUpdated", g_variant_new("(ui)", menu_revision_, 0));
}

void TrayItem::emit(const char* path, const char* interface, const char* signal, GVariant* args) {
  if (!connection_) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, args, nullptr);
}

// The address is looked up on a worker thread: without a session bus in the environment, the
// lookup may start a bus launcher and wait for it.
void TrayItem::connect() {
  ++generation_;
  GTask* task = g_task_new(nullptr, nullptr,
                           [](GObject*, GAsyncResult* result, gpointer data) {
                             std::unique_ptr<Link> link(static_cast<Link*>(data));
                             GError* error = nullptr;
                             auto* address = static_cast<gchar*>(g_task_propagate_pointer(G_TASK(result), &error));
                             auto self = link->live();
                             if (!address || !self) {
                               if (error) g_printerr("[tray] no session bus: %s\n", error->message);
                               g_clear_error(&error);
                               g_free(address);
                               return;
                             }
                             g_dbus_connection_new_for_address(
                                 address,
                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr,
                                 [](GObject*, GAsyncResult* res, gpointer d) {
                                   std::unique_ptr<Link> l(static_cast<Link*>(d));
                                   GError* err = nullptr;
                                   GDBusConnection* connection = g_dbus_connection_new_for_address_finish(res, &err);
                                   auto item = l->live();
                                   if (!connection) {
                                     g_printerr("[tray] cannot connect to the session bus: %s\n", err->message);
                                     g_clear_error(&err);
                                     return;
                                   }
                                   if (!item) {
                                     g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
                                     g_object_unref(connection);
                                     return;
                                   }
                                   item->on_connected(connection);
                                 },
                                 link.release());
                             g_free(address);
                           },
                           new Link{weak_from_this(), generation_});
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer, GCancellable*) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) g_task_return_pointer(t, address, g_free);
    else g_task_return_error(t, error);
  });
  g_object_unref(task);
}

void TrayItem::on_connected(GDBusConnection* connection) {
  connection_ = connection;
  static const GDBusInterfaceVTable vtable = {&TrayItem::on_call, &TrayItem::on_get, nullptr, {}};
  GError* error = nullptr;
  item_object_ = g_dbus_connection_register_object(connection_, ITEM_PATH, interfaces()->interfaces[0], &vtable,
                                                   new Link{weak_from_this(), generation_}, &Link::drop, &error);
  if (!item_object_) {
    g_printerr("[tray] cannot export the status item: %s\n", error->message);
    g_clear_error(&error);
  }
  menu_object_ = g_dbus_connection_register_object(connection_, MENU_PATH, interfaces()->interfaces[1], &vtable,
                                                   new Link{weak_from_this(), generation_}, &Link::drop, &error);
  if (!menu_object_) {
    g_printerr("[tray] cannot export the tray menu: %s\n", error->message);
    g_clear_error(&error);
  }
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_name++);
  name_owner_ = g_bus_own_name_on_connection(
      connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = static_cast<Link*>(data)->live()) {
          self->name_owned_ = true;
          self->try_register();
        }
      },
      [](GDBusConnection*, const gchar* name, gpointer data) {
        if (auto self = static_cast<Link*>(data)->live()) {
          if (!self->name_owned_) g_printerr("[tray] the bus name %s was not given\n", name);
          self->name_owned_ = false;
        }
      },
      new Link{weak_from_this(), generation_}, &Link::drop);
  watcher_watch_ = g_bus_watch_name_on_connection(
      connection_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto self = static_cast<Link*>(data)->live()) {
          self->watcher_present_ = true;
          self->try_register();
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = static_cast<Link*>(data)->live()) self->watcher_present_ = false;
      },
      new Link{weak_from_this(), generation_}, &Link::drop);
}

void TrayItem::try_register() {
  if (!connection_ || !name_owned_ || !watcher_present_) return;
  g_dbus_connection_call(connection_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (answer) g_variant_unref(answer);
                           if (error) g_printerr("[tray] the tray host refused the icon: %s\n", error->message);
                           g_clear_error(&error);
                         },
                         nullptr);
}

void TrayItem::disconnect() {
  ++generation_;
  name_owned_ = watcher_present_ = false;
  bus_name_.clear();
  if (!connection_) return;
  if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (item_object_) g_dbus_connection_unregister_object(connection_, item_object_);
  if (menu_object_) g_dbus_connection_unregister_object(connection_, menu_object_);
  watcher_watch_ = name_owner_ = item_object_ = menu_object_ = 0;
  // Closing takes the connection's names off the bus: the watchers drop the item.
  g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
  g_object_unref(connection_);
  connection_ = nullptr;
}

void TrayItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                       GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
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
  if (self) value = g_strcmp0(interface, ITEM_INTERFACE) == 0 ? self->item_property(name) : self->menu_property(name);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

void TrayItem::handle_item_call(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
  // The handler may change or drop this item: answer first.
  std::string button = method == "Activate" ? "Left" : method == "SecondaryActivate" ? "Middle"
                       : method == "ContextMenu" ? "Right" : "";
  gint32 x = 0, y = 0;
  if (!button.empty()) g_variant_get(args, "(ii)", &x, &y);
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
  if (name == "IconPixmap") return pixmaps(look_);
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(TrayItemLook{});
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(TrayItemLook{}), look_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(look_.item_is_menu);
  if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
  return nullptr;
}

GVariant* TrayItem::menu_property(const std::string& name) const {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

void TrayItem::handle_menu_call(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
  TrayMenuEntry root = handlers_.menu ? handlers_.menu() : TrayMenuEntry{};
  root.id = 0;
  if (method == "GetLayout") {
    gint32 parent = 0, depth = -1;
    g_variant_get(args, "(ii@as)", &parent, &depth, nullptr);
    const TrayMenuEntry* from = find_entry(root, parent);
    if (!from) {
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "no such menu entry");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", menu_revision_, layout(*from, depth)));
  } else if (method == "GetGroupProperties") {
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
    GVariant* props = e ? g_variant_ref_sink(entry_properties(*e)) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props) g_variant_unref(props);
    if (!value) {
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "no such property");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (method == "Event" || method == "EventGroup") {
    std::vector<std::int32_t> chosen, unknown;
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
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }
}

}  // namespace qv::platform
