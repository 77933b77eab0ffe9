#pragma once
// Events: page events (native -> the pages of matching windows, and page -> page through
// "plugin:event|emit"/"emit_to") and app-wide events (native listeners by name).
//
// A page listens with __SHELL__.event.listen(name, cb), which registers (window label, name,
// target, handler callback id) here and gets an event id. Delivering an event to a listener
// runs in its page:
//   window.__SHELL__.__callback(<handler>, {"event": <name>, "id": <eventId>, "payload": <payload>})
// A window's listeners are dropped when its page starts loading a new document (the callbacks
// they name died with the old document).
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
// Emits an app-wide event: app listeners of that name get payload_text (posted to the UI
// thread), and so do the page listeners of every window (payload parsed as JSON; text that is
// not JSON goes to pages as a JSON string).
Result<void> emit_app_event(const AppContext& ctx, const std::string& name,
                            const std::string& payload_text);

// Page listener bookkeeping, used by "plugin:event|listen"/"unlisten" (UI thread).
std::uint64_t add_page_listener(const AppContext& ctx, const std::string& window_label,
                                const std::string& name, const EventTarget& target,
                                std::uint64_t handler_id);
void remove_page_listener(const AppContext& ctx, const std::string& window_label,
                          const std::string& name, std::uint64_t event_id);

// ---- facility listeners ("plugin:<plugin>|register_listener" / "remove_listener") ----
// A page registers a channel (a callback id) for one event of one facility; the facility
// later sends that event to every registered channel with send_plugin_event, which runs
//   window.__SHELL__.__callback(<channel>, <payload>)
// in the page that registered it. Channels of a window are dropped when its page reloads.
void register_plugin_listener(const AppContext& ctx, const std::string& plugin,
                              const std::string& event, const std::string& window_label,
                              std::uint64_t channel_id);
void remove_plugin_listener(const AppContext& ctx, const std::string& plugin,
                            const std::string& event, std::uint64_t channel_id);
// Any thread (posted to the UI thread).
void send_plugin_event(const AppContext& ctx, const std::string& plugin, const std::string& event,
                       const nlohmann::ordered_json& payload);
// Serves "register_listener" {event, handler} and "remove_listener" {event, channelId} for the
// facility named plugin; answers null. Gives false for any other command (not answered).
// Call on the UI thread, from Plugin::handle_command.
bool handle_plugin_listener_command(const std::string& plugin, struct CommandRequest& req);

// Runs window.__SHELL__.__callback(<channel>, <payload>) in the page of window window_label:
// how a command's callback channel (a menu's, a tray's) hears of something later. Any thread
// (posted to the UI thread); nothing happens when the window is gone.
void run_page_callback(const AppContext& ctx, const std::string& window_label, std::uint64_t channel,
                       const nlohmann::ordered_json& payload);
// The script run_page_callback runs.
std::string page_callback_script(std::uint64_t channel, const nlohmann::ordered_json& payload);

// The script that delivers one event to one page listener.
std::string page_event_script(std::uint64_t handler_id, const std::string& name,
                              std::uint64_t event_id, const nlohmann::ordered_json& payload);

}  // namespace qv::platform
