// The start-up lookup of the accessibility bus on a private session bus: a launcher that answers
// (at once or after a while) hands its address on; one that owns its name and never answers, and
// one whose activation never completes, cost the bound and one line on standard error, after
// which this run goes without the bus; a desktop without a launcher, an address the user set
// and a process without a session bus change nothing.
#include "platform/gtk/accessibility_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/text.h"
#include "temp_home.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* A11Y_ADDRESS = "unix:path=/run/user/0/at-spi/bus_0";
// Introspection data for one GetAddress method with a single string out-argument, which serve
// registers at /org/a11y/bus.
constexpr const char* BUS_INTERFACE =
    "<node><interface name='org.a11y.Bus'><method name='GetAddress'><arg type='s' direction='out'/>"
    "</method></interface></node>";

// A private session bus (its own configuration, sockets and service folder, under the test home)
// for the length of one case.
class PrivateBus {
 public:
  // Writes a bus configuration and starts dbus-daemon on it, keeping the address the daemon
  // prints. When service_exec is non-empty it also writes an activation file for org.a11y.Bus,
  // whose Exec line the daemon runs on the first call to that name; an empty service_exec leaves
  // the name with no activatable service.
  explicit PrivateBus(const std::string& service_exec) {
    // The static counter gives each bus its own folder under the test home (bus-1, bus-2 and so on
    // across cases), so one case's sockets and service files never meet the next case's.
    folder_ = qvtest::test_home() / ("bus-" + std::to_string(++count_));
    fs::create_directories(folder_ / "services");
    if (!service_exec.empty()) {
      std::ofstream(folder_ / "services" / "org.a11y.Bus.service")
          << "[D-BUS Service]\nName=org.a11y.Bus\nExec=" << service_exec << "\n";
    }
    std::ofstream(folder_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << folder_.string() << "</listen>"
        << "<servicedir>" << (folder_ / "services").string() << "</servicedir>"
        << "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
        << "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>";
    const std::string config = "--config-file=" + (folder_ / "bus.conf").string();
    // --print-address=1 writes the daemon's address to its standard output, which the spawn below
    // connects to the pipe read as out.
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD keeps the child unreaped for the destructor's waitpid.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      // On failure pid_ stays 0 and address_ stays empty, so the caller's check on the address
      // fails the case and the destructor signals nothing.
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_error_free(error);
      return;
    }
    // Reads one byte at a time up to the first newline; output that ends early leaves whatever was
    // read, possibly nothing.
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
  }
  // Terminates the daemon and waits for it, so no bus outlives its case.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  const fs::path& folder() const { return folder_; }

 private:
  static inline int count_ = 0;
  fs::path folder_;
  GPid pid_ = 0;
  std::string address_;
};

// The launcher's stand-in, in this process: owns org.a11y.Bus on the bus and answers GetAddress
// after `delay`, or never.
class StandInLauncher {
 public:
  // Blocks until serve has connected and asked for the name, so owns_name reads a settled owned_
  // and loop_ is set before the destructor can use it.
  StandInLauncher(const std::string& bus_address, std::optional<milliseconds> delay) : delay_(delay) {
    context_ = g_main_context_new();
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return ready_; });
  }
  // Queues the quit on the launcher's own context, so the loop stops on its thread; join then
  // waits for serve to release the held call and the connection.
  ~StandInLauncher() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_context_unref(context_);
  }
  bool owns_name() const { return owned_; }

 private:
  // Runs on the launcher thread with context_ as thread-default, so the object's method calls and
  // the reply timers are dispatched by the loop started below.
  void serve(const std::string& bus_address) {
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(BUS_INTERFACE, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<StandInLauncher*>(data);
          // With no delay the call is kept without a reply, so the caller meets a name owner that
          // never answers; the invocation is released only when serve ends.
          if (!self->delay_) {
            self->held_ = invocation;  // never answered
            return;
          }
          // A delay of 0 still goes through a timer and is answered on the loop's next pass; 600
          // ms answers after that long.
          GSource* timer = g_timeout_source_new(static_cast<guint>(self->delay_->count()));
          // The invocation is handed to the timer callback, and return_value consumes it, so no
          // reference is kept once the answer is sent.
          g_source_set_callback(timer, [](gpointer inv) -> gboolean {
            g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(inv),
                                                  g_variant_new("(s)", A11Y_ADDRESS));
            return G_SOURCE_REMOVE;
          }, invocation, nullptr);
          g_source_attach(timer, self->context_);
          g_source_unref(timer);
        },
        nullptr, nullptr, {}};
    // Without a connection nothing is registered and owned_ stays false, which the test's
    // owns_name check then reports.
    if (connection) {
      g_dbus_connection_register_object(connection, "/org/a11y/bus", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // RequestName with flag 4 refuses to queue behind another owner; a reply of 1 means this
      // connection became the primary owner.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.a11y.Bus", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned_ = answer == 1;
        g_variant_unref(reply);
      }
    }
    {
      // ready_ is set only after owned_ and loop_, under the mutex the constructor waits on.
      std::lock_guard lock(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Drops the unanswered call before the connection is closed.
    if (held_) g_object_unref(held_);
    g_dbus_node_info_unref(node);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

  std::optional<milliseconds> delay_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  GDBusMethodInvocation* held_ = nullptr;
};

// Ends the activated stand-in that never comes up (its pid in a file), however the test ends.
struct EndedByPidFile {
  fs::path file;
  // Reads the pid the hanging service wrote; if the file is missing or holds no number, nothing is
  // signalled. That service sleeps for minutes, so without this it would outlast the case.
  ~EndedByPidFile() {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
};

// "<unset>" tells an unset variable from one set to the empty string, a difference the Unanswered
// and Skipped checks rely on.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

// Each case starts with neither variable set, so a value seen afterwards was put there by the
// lookup.
void clear_addresses() {
  unsetenv("AT_SPI_BUS_ADDRESS");
  unsetenv("WEBKIT_A11Y_BUS_ADDRESS");
}

// Builds the expected warning from the bound in seconds through %g, e.g. 1500 ms gives "1.5",
// placed into the message text and followed by a newline.
std::string unanswered_line(milliseconds bound) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", std::chrono::duration<double>(bound).count());
  return format_text(ACCESSIBILITY_BUS_UNANSWERED, {shown}) + "\n";
}

TEST(AccessibilityBus, TheLaunchersAnswerOrItsSilenceWithinTheBound) {
  constexpr milliseconds BOUND{1500};
  struct Case {
    const char* what;
    std::optional<milliseconds> answer_after;  // the stand-in's answer; nullopt: never
    bool stand_in;                             // false: only the service file (or none)
    const char* service_exec;                  // the activatable service, "" for none
    AccessibilityBusLookup expected;
  };
  const fs::path never_started = qvtest::test_home() / "launcher-never-started.pid";
  const EndedByPidFile hung{never_started};
  // The activated service records its pid for EndedByPidFile, then replaces itself with a long
  // sleep, so activation starts but the name is never taken.
  const std::string hang = "/bin/sh -c 'echo $$ > " + never_started.string() + "; exec sleep 300'";
  const Case cases[] = {
      {"answers at once", milliseconds(0), true, "", AccessibilityBusLookup::Found},
      {"answers after a while, within the bound", milliseconds(600), true, "", AccessibilityBusLookup::Found},
      {"owns its name and never answers", std::nullopt, true, "", AccessibilityBusLookup::Unanswered},
      {"is activated and never comes up", std::nullopt, false, hang.c_str(), AccessibilityBusLookup::Unanswered},
      {"is not there at all", std::nullopt, false, "", AccessibilityBusLookup::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateBus bus(c.service_exec);
    ASSERT_FALSE(bus.address().empty());
    // Declared after bus, the launcher is destroyed first, leaving the bus while the daemon is
    // still running.
    std::optional<StandInLauncher> launcher;
    if (c.stand_in) {
      launcher.emplace(bus.address(), c.answer_after);
      ASSERT_TRUE(launcher->owns_name());
    }
    clear_addresses();
    // Points the session bus address at this case's private bus, so the lookup meets only this
    // case's launcher or service.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const AccessibilityBusLookup got = settle_accessibility_bus(BOUND);
    // took covers the lookup alone, not the bus or launcher setup.
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected);
    switch (c.expected) {
      case AccessibilityBusLookup::Found:
        EXPECT_EQ(env("AT_SPI_BUS_ADDRESS"), A11Y_ADDRESS);
        EXPECT_EQ(env("WEBKIT_A11Y_BUS_ADDRESS"), A11Y_ADDRESS);
        EXPECT_EQ(said, "");
        // Even the 600 ms answer must end the wait before the 1.5 s bound.
        EXPECT_LT(took, BOUND);  // the wait ends with the answer
        break;
      case AccessibilityBusLookup::Unanswered:
        // On silence the accessibility variable gets the unreachable address and the web one the
        // empty string, and the call lasts at least the bound.
        EXPECT_EQ(env("AT_SPI_BUS_ADDRESS"), UNREACHABLE_BUS);
        EXPECT_EQ(env("WEBKIT_A11Y_BUS_ADDRESS"), "");
        EXPECT_EQ(said, unanswered_line(BOUND));
        EXPECT_GE(took, BOUND);
        break;
      // Failed: no owner and no activatable service, so both variables stay unset and nothing is
      // printed.
      default:
        EXPECT_EQ(env("AT_SPI_BUS_ADDRESS"), "<unset>");
        EXPECT_EQ(env("WEBKIT_A11Y_BUS_ADDRESS"), "<unset>");
        EXPECT_EQ(said, "");
        break;
    }
  }
  // Leaves no address behind for later tests in this process.
  clear_addresses();
}

// One bus and a launcher that answers at once serve all cases, so Skipped here comes from the
// environment, not from a missing answer.
TEST(AccessibilityBus, AnAddressAlreadySetOrNoSessionBusLeavesEverythingAsItIs) {
  PrivateBus bus("");
  StandInLauncher launcher(bus.address(), milliseconds(0));
  struct Case {
    const char* what;
    const char* at_spi;     // nullptr: unset
    const char* webkit;     // nullptr: unset
    const char* session;    // nullptr: the private bus; "" and "<unset>" as they say
  };
  const Case cases[] = {
      {"the session names the accessibility bus", "unix:path=/the/users/bus", nullptr, nullptr},
      {"web processes are told their bus", nullptr, "", nullptr},
      {"the session bus address is empty", nullptr, nullptr, ""},
      {"no session bus address", nullptr, nullptr, "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_addresses();
    if (c.at_spi) setenv("AT_SPI_BUS_ADDRESS", c.at_spi, 1);
    // An empty WEBKIT_A11Y_BUS_ADDRESS is still set, and counts as already given.
    if (c.webkit) setenv("WEBKIT_A11Y_BUS_ADDRESS", c.webkit, 1);
    if (!c.session) {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    } else if (std::string(c.session) == "<unset>") {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.session, 1);
    }
    testing::internal::CaptureStderr();
    // Each case must yield Skipped, print nothing and leave both variables exactly as the case set
    // them.
    EXPECT_EQ(settle_accessibility_bus(milliseconds(1500)), AccessibilityBusLookup::Skipped);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(env("AT_SPI_BUS_ADDRESS"), c.at_spi ? c.at_spi : "<unset>");
    EXPECT_EQ(env("WEBKIT_A11Y_BUS_ADDRESS"), c.webkit ? c.webkit : "<unset>");
  }
  clear_addresses();
}

}  // namespace
}  // namespace qv::platform
