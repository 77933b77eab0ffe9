#pragma once
// Events: page events (native -> the pages of matching windows, and page -> page through
// "plugin:event|emit"/"emit_to") and app-wide events (native listeners by name).
//
// A page listens with __SHELL__.event.listen(name, cb), which registers (window label, document,
// name, target, handler callback id) here and gets an event id. Delivering an event to a
// listener runs in its page:
//   window.__SHELL__.__callback(<handler>, {"event": <name>, "id": <eventId>, "payload": <payload>}, "<document>")
// Every listener belongs to the document that registered it (its generation, see CommandRequest):
// the script names that document, the window shell drops it when another document shows by the
// time it would run, and the page's interface ignores a call for another document. A window's
// listeners of other documents are dropped when it comes to show a new one (the callbacks they
// name died with their document), and all of them when the window is gone.
//
// The listeners (page, facility channels, app-wide) are one service of the application, kept by
// event and by document, so that registering, removing and dropping them does not grow with the
// number already registered.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app_context.h"
#include "support/result.h"

namespace qv::platform {

// An event name is valid when it is not empty and every character is an ASCII letter, an ASCII
// digit or one of '-', '/', ':', '_'.
bool check_event_name(std::string_view name);

// Where an event goes: every window (Any) or the windows with that label.
struct EventTarget {
  std::optional<std::string> label;  // none = Any
  static EventTarget any() { return {}; }
  static EventTarget window(std::string l) { return EventTarget{std::move(l)}; }
  bool matches(const std::string& window_label) const { return !label || *label == window_label; }
};

// Error of an event name that check_event_name refuses ({} = the name).
inline constexpr const char* INVALID_EVENT_NAME = "invalid event name `{}`";

// Delivers the event to the page listeners of the windows whose label is window_label.
// Fire-and-forget from any thread (posted to the UI thread); the only error is an invalid name.
Result<void> send_page_event(const AppContext& ctx, const std::string& window_label,
                             const std::string& name, const nlohmann::ordered_json& payload);
// Same, to the windows that target matches.
Result<void> send_page_event_to(const AppContext& ctx, const EventTarget& target,
                                const std::string& name, const nlohmann::ordered_json& payload);

// App-wide listener: receives the JSON payload text of every event of that name emitted to
// the application. Runs on the UI thread. Gives the listener's id.
using AppEventHandler = std::function<void(const std::string& payload_text)>;
std::uint64_t listen_app_event(const AppContext& ctx, const std::string& name,
                               AppEventHandler handler);
void unlisten_app_event(const AppContext& ctx, std::uint64_t id);
// Hands payload_text at once to the app-wide listeners of that name, on the calling thread;
// no page hears it. For events the application raises for itself, under names that
// check_event_name refuses, so that no page can emit them.
void notify_app_listeners(const AppContext& ctx, const std::string& name, const std::string& payload_text);
// Emits an app-wide event: app listeners of that name get payload_text (posted to the UI
// thread), and so do the page listeners of every window (payload parsed as JSON; text that is
// not JSON goes to pages as a JSON string).
Result<void> emit_app_event(const AppContext& ctx, const std::string& name,
                            const std::string& payload_text);

// Page listener bookkeeping, used by "plugin:event|listen"/"unlisten" (UI thread). document is
// the registering document's generation (0: not known, whichever document shows). The same
// callback of the same document listening to the same event and target again is the listener
// it already is (its event id). A document removes only its own listeners.
std::uint64_t add_page_listener(const AppContext& ctx, const std::string& window_label,
                                const std::string& name, const EventTarget& target,
                                std::uint64_t handler_id, std::uint64_t document = 0);
void remove_page_listener(const AppContext& ctx, const std::string& window_label,
                          const std::string& name, std::uint64_t event_id, std::uint64_t document = 0);

// Drops the page listeners and facility channels of the window's documents other than
// keep_document (all of them when it is 0), UI thread.
void drop_window_listeners(const AppContext& ctx, const std::string& window_label,
                           std::uint64_t keep_document = 0);

// Runs window.__SHELL__.__callback(<channel>, <payload>) in the page of that window, for the
// document of that generation (0: the one shown when the script's turn comes). Any thread
// (posted to the UI thread). A menu or tray event for a page's callback goes this way.
void send_page_callback(const AppContext& ctx, const std::string& window_label, std::uint64_t channel_id,
                        const nlohmann::ordered_json& payload, std::uint64_t document = 0);
// The script that send_page_callback runs.
std::string page_callback_script(std::uint64_t channel_id, const nlohmann::ordered_json& payload,
                                 std::uint64_t document);

// ---- facility listeners ("plugin:<plugin>|register_listener" / "remove_listener") ----
// A page registers a channel (a callback id) for one event of one facility; the facility
// later sends that event to every registered channel with send_plugin_event, which runs
//   window.__SHELL__.__callback(<channel>, <payload>)
// in the document that registered it. Channels go with their document.
void register_plugin_listener(const AppContext& ctx, const std::string& plugin,
                              const std::string& event, const std::string& window_label,
                              std::uint64_t channel_id, std::uint64_t document = 0);
void remove_plugin_listener(const AppContext& ctx, const std::string& plugin,
                            const std::string& event, const std::string& window_label,
                            std::uint64_t channel_id, std::uint64_t document = 0);
// Any thread (posted to the UI thread).
void send_plugin_event(const AppContext& ctx, const std::string& plugin, const std::string& event,
                       const nlohmann::ordered_json& payload);
// Serves "register_listener" {event, handler} and "remove_listener" {event, channelId} for the
// facility named plugin; answers null. Gives false for any other command (not answered).
// Call on the UI thread, from Plugin::handle_command.
bool handle_plugin_listener_command(const std::string& plugin, struct CommandRequest& req);

// The script that delivers one event to one page listener of that document.
std::string page_event_script(std::uint64_t handler_id, const std::string& name,
                              std::uint64_t event_id, const nlohmann::ordered_json& payload,
                              std::uint64_t document = 0);

// How many page listeners the window's document holds (0: all of the window's documents).
std::size_t page_listener_count(const AppContext& ctx, const std::string& window_label,
                                std::uint64_t document = 0);

}  // namespace qv::platform
