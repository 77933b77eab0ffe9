/*
 * Looks up the accessibility bus's address once, on a private main context, and hands the answer
 * on through the environment. settle_accessibility_bus keeps the Lookup on its stack and spins
 * that context until done is set. on_connected then on_reply record the outcome of each step, and
 * on_deadline cancels whichever step is pending when the bound runs out. Both the timer and the
 * call's own timeout are measured against the one deadline.
 */
#include "platform/gtk/accessibility_bus.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/text.h"

namespace qv::platform {

namespace {

// Shared by every callback through its data pointer, so all of them must have run or been dropped
// before settle_accessibility_bus returns.
struct Lookup {
  GMainContext* context = nullptr;
  GCancellable* cancellable = nullptr;
  GDBusConnection* connection = nullptr;
  gint64 deadline_us = 0;
  bool done = false;
  AccessibilityBusLookup result = AccessibilityBusLookup::Failed;
  std::string address;
};

bool was_cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* lookup = static_cast<Lookup*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply != nullptr) {
    const char* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    if (address != nullptr && *address != '\0') {
      lookup->address = address;
      lookup->result = AccessibilityBusLookup::Found;
    }
    g_variant_unref(reply);
  } else {
    // Cancellation comes only from the deadline timer, so it counts as no answer, like a timeout;
    // any other error means the service is absent, which is Failed.
    lookup->result = was_cancelled(error) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
                         ? AccessibilityBusLookup::Unanswered
                         : AccessibilityBusLookup::Failed;
    g_error_free(error);
  }
  lookup->done = true;
}

void on_connected(GObject*, GAsyncResult* res, gpointer data) {
  auto* lookup = static_cast<Lookup*>(data);
  GError* error = nullptr;
  lookup->connection = g_dbus_connection_new_for_address_finish(res, &error);
  if (lookup->connection == nullptr) {
    lookup->result = was_cancelled(error) ? AccessibilityBusLookup::Unanswered : AccessibilityBusLookup::Failed;
    g_error_free(error);
    lookup->done = true;
    return;
  }
  // The question gets only what is left of the bound. With 15000 ms and a connection that took
  // 4000 ms, about 11000 ms remain. The value is never less than 1 ms when the deadline has
  // already passed.
  const gint64 left_ms = (lookup->deadline_us - g_get_monotonic_time()) / 1000;
  g_dbus_connection_call(lookup->connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                         nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                         static_cast<int>(left_ms > 1 ? left_ms : 1), lookup->cancellable, on_reply, lookup);
}

// The pending step then finishes with G_IO_ERROR_CANCELLED, and its callback sets done.
gboolean on_deadline(gpointer data) {
  g_cancellable_cancel(static_cast<Lookup*>(data)->cancellable);
  return G_SOURCE_REMOVE;
}

// True only for a variable that is present and not empty.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

AccessibilityBusLookup settle_accessibility_bus(std::chrono::milliseconds bound) {
  // WEBKIT_A11Y_BUS_ADDRESS counts even when empty, since Unanswered writes it empty; a later call
  // then skips.
  if (set("AT_SPI_BUS_ADDRESS") || std::getenv("WEBKIT_A11Y_BUS_ADDRESS") != nullptr) {
    return AccessibilityBusLookup::Skipped;
  }
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0') return AccessibilityBusLookup::Skipped;

  Lookup lookup;
  lookup.context = g_main_context_new();
  lookup.cancellable = g_cancellable_new();
  lookup.deadline_us = g_get_monotonic_time() + static_cast<gint64>(bound.count()) * 1000;
  // As the thread's default context, it is where the GDBus calls below deliver their callbacks,
  // which the loop runs.
  g_main_context_push_thread_default(lookup.context);
  GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
  g_source_set_callback(timer, on_deadline, &lookup, nullptr);
  g_source_attach(timer, lookup.context);
  g_dbus_connection_new_for_address(
      session,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, lookup.cancellable, on_connected, &lookup);
  while (!lookup.done) g_main_context_iteration(lookup.context, TRUE);
  // The timer's callback holds &lookup, so it goes before lookup's scope ends.
  g_source_destroy(timer);
  g_source_unref(timer);
  if (lookup.connection != nullptr) {
    g_dbus_connection_close_sync(lookup.connection, nullptr, nullptr);
    g_object_unref(lookup.connection);
  }
  g_main_context_pop_thread_default(lookup.context);
  // What the calls left queued (their completions, the closed connection's) goes with the context.
  while (g_main_context_iteration(lookup.context, FALSE)) {
  }
  g_main_context_unref(lookup.context);
  g_object_unref(lookup.cancellable);

  switch (lookup.result) {
    case AccessibilityBusLookup::Found:
      setenv("AT_SPI_BUS_ADDRESS", lookup.address.c_str(), 1);
      setenv("WEBKIT_A11Y_BUS_ADDRESS", lookup.address.c_str(), 1);
      break;
    case AccessibilityBusLookup::Unanswered: {
      // An address set stops the lookups; this one fails at once (no socket can be there).
      setenv("AT_SPI_BUS_ADDRESS", UNREACHABLE_BUS, 1);
      setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 1);
      // A 15000 ms bound is shown as "15" by %g.
      const auto seconds = std::chrono::duration<double>(bound).count();
      char shown[32];
      std::snprintf(shown, sizeof shown, "%g", seconds);
      std::fprintf(stderr, "%s\n", format_text(ACCESSIBILITY_BUS_UNANSWERED, {shown}).c_str());
      std::fflush(stderr);
      break;
    }
    default:
      break;
  }
  return lookup.result;
}

}  // namespace qv::platform
