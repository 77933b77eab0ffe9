// The tray's bus side on a private session bus (a dbus-daemon of the test's own): every tray
// item of the process shares one connection, each at an object path of its own and registered
// with the watcher by that path; a hidden item makes the watcher drop it (the connection is
// replaced, the others register again), and the last one gone closes the connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/tray_item.h"
#include "temp_home.h"

extern char** environ;

namespace {

using namespace qv::platform;

// A session bus daemon of the test's own, ended by its pid.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (pipe(out) != 0) return;
    std::string address = "--address=unix:path=" + (qvtest::test_home() / "bus").string();
    std::string print = "--print-address=" + std::to_string(out[1]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), print.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
      address_.append(buf, std::size_t(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    close(out[0]);
    while (!address_.empty() && (address_.back() == '\n')) address_.pop_back();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

// Runs the default main context until done() holds, or fails after a generous time.
bool run_until(const std::function<bool()>& done) {
  bool late = false;
  guint timer = g_timeout_add_seconds(
      60, [](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(timer);
  return done();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The tray host's watcher: records who registered which item, and which names left the bus.
struct Watcher {
  struct Item {
    std::string sender, path;
  };
  GDBusConnection* bus = nullptr;
  std::vector<Item> registered;
  std::set<std::string> gone;  // unique names that left the bus

  explicit Watcher(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg name='service' type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          static_cast<Watcher*>(data)->registered.push_back({sender, service});
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          g_variant_get(args, "(&s&s&s)", &name, &old_owner, &new_owner);
          if (name[0] == ':' && new_owner[0] == '\0') static_cast<Watcher*>(data)->gone.insert(name);
        },
        this, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  ~Watcher() {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  // An item's property as a host reads it (the item answers from this thread's main loop).
  std::string text_property(const Item& item, const char* name) {
    struct Answer {
      bool done = false;
      std::string text = "<no answer>";
    } answer;
    g_dbus_connection_call(bus, item.sender.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer data) {
                             auto* a = static_cast<Answer*>(data);
                             a->done = true;
                             GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                             if (!r) return;
                             GVariant* v = nullptr;
                             g_variant_get(r, "(v)", &v);
                             if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                                 g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
                               a->text = g_variant_get_string(v, nullptr);
                             g_variant_unref(v);
                             g_variant_unref(r);
                           },
                           &answer);
    run_until([&] { return answer.done; });
    return answer.text;
  }
};

TEST(TrayBus, ItemsShareOneConnectionEachAtItsOwnPath) {
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  const char* before_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string no_bus = before_address ? before_address : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1);
  Watcher watcher(daemon.address());

  const std::size_t before = open_descriptors();
  constexpr int COUNT = 200;
  std::vector<std::shared_ptr<TrayItem>> items;
  for (int i = 0; i < COUNT; ++i) {
    TrayItemLook look;
    look.id = "item-" + std::to_string(i);
    items.push_back(std::make_shared<TrayItem>(look, TrayItem::Handlers{}));
    items.back()->set_visible(true);
  }
  ASSERT_TRUE(run_until([&] { return watcher.registered.size() >= COUNT; })) << watcher.registered.size();
  // One connection for all of them: a socket, and nothing for each item.
  EXPECT_LE(open_descriptors(), before + 2);
  std::set<std::string> senders, paths;
  for (const auto& r : watcher.registered) senders.insert(r.sender), paths.insert(r.path);
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(paths.size(), std::size_t(COUNT));
  const std::string first = *senders.begin();
  EXPECT_EQ(items[7]->bus_name(), first);
  // Each path answers for its own item, its menu beside it.
  std::map<std::string, Watcher::Item> by_path;
  for (const auto& r : watcher.registered) by_path[r.path] = r;
  for (int i : {0, 7, COUNT - 1}) {
    const auto& item = by_path[items[i]->object_path()];
    EXPECT_EQ(watcher.text_property(item, "Id"), "item-" + std::to_string(i));
    EXPECT_EQ(watcher.text_property(item, "Menu"), items[i]->object_path() + "/Menu");
  }

  // Hidden: the connection it was on leaves the bus (so the watcher drops its items), and the
  // others register again from a new one; a second hide soon after costs one more such turn.
  watcher.registered.clear();
  items[0]->set_visible(false);
  ASSERT_TRUE(run_until([&] { return watcher.gone.count(first) && watcher.registered.size() >= COUNT - 1; }));
  ASSERT_TRUE(run_until([&] { return items[1]->bus_name() != ""; }));
  const std::string second = items[1]->bus_name();
  EXPECT_NE(second, first);
  EXPECT_EQ(items[0]->bus_name(), "");
  for (const auto& r : watcher.registered) {
    EXPECT_EQ(r.sender, second);
    EXPECT_NE(r.path, items[0]->object_path());
  }
  // Shown again, it joins the connection that is there.
  watcher.registered.clear();
  items[0]->set_visible(true);
  ASSERT_TRUE(run_until([&] { return watcher.registered.size() >= 1; }));
  EXPECT_EQ(watcher.registered[0].sender, second);
  EXPECT_EQ(watcher.registered[0].path, items[0]->object_path());

  // All gone: the connection closes and none comes after it.
  items.clear();
  ASSERT_TRUE(run_until([&] { return watcher.gone.count(second) > 0; }));
  EXPECT_LE(open_descriptors(), before + 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 1);
}

}  // namespace
