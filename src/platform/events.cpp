#include "platform/events.h"

#include "platform/app_core.h"
#include "platform/bridge.h"
#include "support/json.h"

namespace qv::platform {

bool check_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string page_event_script(std::uint64_t handler_id, const std::string& name,
                              std::uint64_t event_id, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json ev;
  ev["event"] = name;
  ev["id"] = event_id;
  ev["payload"] = payload;
  return "window.__SHELL__.__callback(" + std::to_string(handler_id) + ", " + json::json_compact(ev) + ")";
}

namespace {

// UI thread: run the event's script in every matching listener's page.
void deliver_to_pages(detail::AppCore& core, const EventTarget& target, const std::string& name,
                      const nlohmann::ordered_json& payload) {
  for (const auto& l : core.page_listeners) {
    if (l.name != name || !target.matches(l.window_label)) continue;
    // A listener registered for one window only hears events sent to that window.
    if (l.target.label && target.label && *l.target.label != *target.label) continue;
    (void)core.backend->run_script(l.window_label, page_event_script(l.handler_id, name, l.event_id, payload));
  }
}

}  // namespace

Result<void> send_page_event_to(const AppContext& ctx, const EventTarget& target,
                                const std::string& name, const nlohmann::ordered_json& payload) {
  if (!check_event_name(name)) return make_error(format_text(INVALID_EVENT_NAME, {name}));
  auto core = ctx.core_ptr();
  core->run_on_ui([core, target, name, payload] { deliver_to_pages(*core, target, name, payload); });
  return {};
}

Result<void> send_page_event(const AppContext& ctx, const std::string& window_label,
                             const std::string& name, const nlohmann::ordered_json& payload) {
  return send_page_event_to(ctx, EventTarget::window(window_label), name, payload);
}

std::uint64_t listen_app_event(const AppContext& ctx, const std::string& name,
                               AppEventHandler handler) {
  auto& core = ctx.core();
  std::uint64_t id = detail::next_global_id();
  std::lock_guard lk(core.app_listeners_mutex);
  core.app_listeners.push_back({id, name, std::move(handler)});
  return id;
}

void unlisten_app_event(const AppContext& ctx, std::uint64_t id) {
  auto& core = ctx.core();
  std::lock_guard lk(core.app_listeners_mutex);
  std::erase_if(core.app_listeners, [id](const detail::AppListener& l) { return l.id == id; });
}

Result<void> emit_app_event(const AppContext& ctx, const std::string& name,
                            const std::string& payload_text) {
  if (!check_event_name(name)) return make_error(format_text(INVALID_EVENT_NAME, {name}));
  auto core = ctx.core_ptr();
  core->run_on_ui([core, name, payload_text] {
    std::vector<AppEventHandler> handlers;
    {
      std::lock_guard lk(core->app_listeners_mutex);
      for (const auto& l : core->app_listeners)
        if (l.name == name) handlers.push_back(l.handler);
    }
    for (const auto& h : handlers) h(payload_text);
    auto payload = nlohmann::ordered_json::parse(payload_text, nullptr, false);
    if (payload.is_discarded()) payload = payload_text;
    deliver_to_pages(*core, EventTarget::any(), name, payload);
  });
  return {};
}

std::uint64_t add_page_listener(const AppContext& ctx, const std::string& window_label,
                                const std::string& name, const EventTarget& target,
                                std::uint64_t handler_id) {
  auto& core = ctx.core();
  // The same callback listening to the same event again is the listener it already is: kept
  // once, so that one event does not call it twice.
  for (const auto& l : core.page_listeners) {
    if (l.window_label == window_label && l.name == name && l.handler_id == handler_id &&
        l.target.label == target.label)
      return l.event_id;
  }
  std::uint64_t id = core.next_event_id++;
  core.page_listeners.push_back({window_label, name, target, id, handler_id});
  return id;
}

void remove_page_listener(const AppContext& ctx, const std::string& window_label,
                          const std::string& name, std::uint64_t event_id) {
  auto& core = ctx.core();
  std::erase_if(core.page_listeners, [&](const detail::PageListener& l) {
    return l.window_label == window_label && l.name == name && l.event_id == event_id;
  });
}

void register_plugin_listener(const AppContext& ctx, const std::string& plugin,
                              const std::string& event, const std::string& window_label,
                              std::uint64_t channel_id) {
  auto& listeners = ctx.core().plugin_listeners;
  // Registered again on the same channel: kept once, so that one event reaches it once.
  for (const auto& l : listeners)
    if (l.plugin == plugin && l.event == event && l.window_label == window_label && l.channel_id == channel_id)
      return;
  listeners.push_back({plugin, event, window_label, channel_id});
}

void remove_plugin_listener(const AppContext& ctx, const std::string& plugin,
                            const std::string& event, std::uint64_t channel_id) {
  std::erase_if(ctx.core().plugin_listeners, [&](const detail::PluginListener& l) {
    return l.plugin == plugin && l.event == event && l.channel_id == channel_id;
  });
}

std::string page_callback_script(std::uint64_t channel, const nlohmann::ordered_json& payload) {
  return "window.__SHELL__.__callback(" + std::to_string(channel) + ", " + json::json_compact(payload) + ")";
}

void run_page_callback(const AppContext& ctx, const std::string& window_label, std::uint64_t channel,
                       const nlohmann::ordered_json& payload) {
  auto core = ctx.core_ptr();
  core->run_on_ui([core, window_label, channel, payload] {
    (void)core->backend->run_script(window_label, page_callback_script(channel, payload));
  });
}

void send_plugin_event(const AppContext& ctx, const std::string& plugin, const std::string& event,
                       const nlohmann::ordered_json& payload) {
  auto core = ctx.core_ptr();
  core->run_on_ui([core, plugin, event, payload] {
    for (const auto& l : core->plugin_listeners) {
      if (l.plugin != plugin || l.event != event) continue;
      (void)core->backend->run_script(l.window_label, page_callback_script(l.channel_id, payload));
    }
  });
}

bool handle_plugin_listener_command(const std::string& plugin, CommandRequest& req) {
  std::string cmd = req.command_name();
  if (cmd != "register_listener" && cmd != "remove_listener") return false;
  auto event = read_text_arg(req, "event");
  if (!event) return reply_to_page(req.reply, Error{event.error()}), true;
  auto channel = read_u64_arg(req, cmd == "register_listener" ? "handler" : "channelId");
  if (!channel) return reply_to_page(req.reply, Error{channel.error()}), true;
  if (cmd == "register_listener")
    register_plugin_listener(req.app, plugin, *event, req.window_label, *channel);
  else
    remove_plugin_listener(req.app, plugin, *event, *channel);
  reply_to_page(req.reply, nlohmann::ordered_json(nullptr));
  return true;
}

}  // namespace qv::platform
