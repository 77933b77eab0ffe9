#include "platform/events.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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

namespace {

// The document argument that the page's interface compares with its own generation; nothing
// for a script meant for whichever document shows.
std::string document_argument(std::uint64_t document) {
  return document == 0 ? std::string() : ", \"" + std::to_string(document) + "\"";
}

}  // namespace

std::string page_event_script(std::uint64_t handler_id, const std::string& name,
                              std::uint64_t event_id, const nlohmann::ordered_json& payload,
                              std::uint64_t document) {
  nlohmann::ordered_json ev;
  ev["event"] = name;
  ev["id"] = event_id;
  ev["payload"] = payload;
  return "window.__SHELL__.__callback(" + std::to_string(handler_id) + ", " + json::json_compact(ev) +
         document_argument(document) + ")";
}

std::string page_callback_script(std::uint64_t channel_id, const nlohmann::ordered_json& payload,
                                 std::uint64_t document) {
  return "window.__SHELL__.__callback(" + std::to_string(channel_id) + ", " + json::json_compact(payload) +
         document_argument(document) + ")";
}

namespace {

using DocumentKey = std::pair<std::string, std::uint64_t>;  // window label, generation

// The application's listeners: page listeners by event id, facility channels by an internal
// key, app-wide handlers by id; each indexed by the event that reaches it and by the document
// (window label and generation) that owns it, so that registering, removing and dropping them
// costs a few map steps whatever their number.
class EventListeners {
 public:
  struct Page {
    std::string label;
    std::uint64_t document = 0;
    std::string event;
    EventTarget target;
    std::uint64_t handler = 0;
  };
  struct Channel {
    std::string label;
    std::uint64_t document = 0;
    std::string plugin;
    std::string event;
    std::uint64_t channel = 0;
  };
  // One script for one document of one window.
  struct Delivery {
    std::string label;
    std::uint64_t document = 0;
    std::string script;
  };

  std::uint64_t add_page(Page p) {
    std::lock_guard lk(m_);
    auto key = std::make_tuple(p.label, p.document, p.event, p.handler, p.target.label);
    auto [it, fresh] = page_ids_.try_emplace(key, next_event_id_);
    if (!fresh) return it->second;
    std::uint64_t id = next_event_id_++;
    pages_by_event_[p.event].insert(id);
    pages_by_document_[{p.label, p.document}].insert(id);
    pages_.emplace(id, std::move(p));
    return id;
  }

  void remove_page(const std::string& label, std::uint64_t document, const std::string& event,
                   std::uint64_t id) {
    std::lock_guard lk(m_);
    auto it = pages_.find(id);
    if (it == pages_.end()) return;
    const Page& p = it->second;
    if (p.label != label || p.document != document || p.event != event) return;
    erase_page(it);
  }

  void add_channel(Channel c) {
    std::lock_guard lk(m_);
    auto key = std::make_tuple(c.label, c.document, c.plugin, c.event, c.channel);
    auto [it, fresh] = channel_ids_.try_emplace(key, next_channel_key_);
    if (!fresh) return;
    std::uint64_t id = next_channel_key_++;
    channels_by_event_[{c.plugin, c.event}].insert(id);
    channels_by_document_[{c.label, c.document}].insert(id);
    channels_.emplace(id, std::move(c));
  }

  void remove_channel(const Channel& c) {
    std::lock_guard lk(m_);
    auto key = std::make_tuple(c.label, c.document, c.plugin, c.event, c.channel);
    auto it = channel_ids_.find(key);
    if (it != channel_ids_.end()) erase_channel(channels_.find(it->second));
  }

  void drop_window(const std::string& label, std::uint64_t keep_document) {
    std::lock_guard lk(m_);
    drop_documents(pages_by_document_, label, keep_document,
                   [this](std::uint64_t id) { erase_page(pages_.find(id)); });
    drop_documents(channels_by_document_, label, keep_document,
                   [this](std::uint64_t id) { erase_channel(channels_.find(id)); });
  }

  std::size_t page_count(const std::string& label, std::uint64_t document) const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (auto it = pages_by_document_.lower_bound({label, 0}); it != pages_by_document_.end() && it->first.first == label; ++it)
      if (document == 0 || it->first.second == document) n += it->second.size();
    return n;
  }

  // The scripts that deliver the event to the page listeners that target reaches, in the order
  // they were registered.
  std::vector<Delivery> page_deliveries(const EventTarget& target, const std::string& name,
                                        const nlohmann::ordered_json& payload) const {
    std::vector<Delivery> out;
    std::lock_guard lk(m_);
    auto by_event = pages_by_event_.find(name);
    if (by_event == pages_by_event_.end()) return out;
    for (std::uint64_t id : by_event->second) {
      const Page& l = pages_.at(id);
      if (!target.matches(l.label)) continue;
      // A listener registered for one window only hears events sent to that window.
      if (l.target.label && target.label && *l.target.label != *target.label) continue;
      out.push_back({l.label, l.document, page_event_script(l.handler, name, id, payload, l.document)});
    }
    return out;
  }

  std::vector<Delivery> channel_deliveries(const std::string& plugin, const std::string& event,
                                           const nlohmann::ordered_json& payload) const {
    std::vector<Delivery> out;
    std::lock_guard lk(m_);
    auto by_event = channels_by_event_.find({plugin, event});
    if (by_event == channels_by_event_.end()) return out;
    for (std::uint64_t id : by_event->second) {
      const Channel& c = channels_.at(id);
      out.push_back({c.label, c.document, page_callback_script(c.channel, payload, c.document)});
    }
    return out;
  }

  std::uint64_t add_app(const std::string& name, AppEventHandler handler) {
    std::lock_guard lk(m_);
    std::uint64_t id = next_app_id_++;
    app_names_.emplace(id, name);
    apps_by_event_[name].emplace(id, std::move(handler));
    return id;
  }

  void remove_app(std::uint64_t id) {
    std::lock_guard lk(m_);
    auto it = app_names_.find(id);
    if (it == app_names_.end()) return;
    auto by_event = apps_by_event_.find(it->second);
    by_event->second.erase(id);
    if (by_event->second.empty()) apps_by_event_.erase(by_event);
    app_names_.erase(it);
  }

  std::vector<AppEventHandler> app_handlers(const std::string& name) const {
    std::vector<AppEventHandler> out;
    std::lock_guard lk(m_);
    auto by_event = apps_by_event_.find(name);
    if (by_event == apps_by_event_.end()) return out;
    for (const auto& [id, h] : by_event->second) out.push_back(h);
    return out;
  }

 private:
  template <class Fn>
  static void drop_documents(std::map<DocumentKey, std::set<std::uint64_t>>& index, const std::string& label,
                             std::uint64_t keep, Fn erase) {
    std::vector<std::uint64_t> gone;
    for (auto it = index.lower_bound({label, 0}); it != index.end() && it->first.first == label; ++it)
      if (keep == 0 || it->first.second != keep) gone.insert(gone.end(), it->second.begin(), it->second.end());
    for (std::uint64_t id : gone) erase(id);
  }

  template <class Index, class Key>
  static void unindex(Index& index, const Key& key, std::uint64_t id) {
    auto it = index.find(key);
    if (it == index.end()) return;
    it->second.erase(id);
    if (it->second.empty()) index.erase(it);
  }

  void erase_page(std::unordered_map<std::uint64_t, Page>::iterator it) {
    if (it == pages_.end()) return;
    const Page& p = it->second;
    unindex(pages_by_event_, p.event, it->first);
    unindex(pages_by_document_, DocumentKey{p.label, p.document}, it->first);
    page_ids_.erase(std::make_tuple(p.label, p.document, p.event, p.handler, p.target.label));
    pages_.erase(it);
  }

  void erase_channel(std::unordered_map<std::uint64_t, Channel>::iterator it) {
    if (it == channels_.end()) return;
    const Channel& c = it->second;
    unindex(channels_by_event_, std::make_pair(c.plugin, c.event), it->first);
    unindex(channels_by_document_, DocumentKey{c.label, c.document}, it->first);
    channel_ids_.erase(std::make_tuple(c.label, c.document, c.plugin, c.event, c.channel));
    channels_.erase(it);
  }

  mutable std::mutex m_;

  std::uint64_t next_event_id_ = 1;
  std::unordered_map<std::uint64_t, Page> pages_;
  std::unordered_map<std::string, std::set<std::uint64_t>> pages_by_event_;
  std::map<DocumentKey, std::set<std::uint64_t>> pages_by_document_;
  std::map<std::tuple<std::string, std::uint64_t, std::string, std::uint64_t, std::optional<std::string>>,
           std::uint64_t>
      page_ids_;

  std::uint64_t next_channel_key_ = 1;
  std::unordered_map<std::uint64_t, Channel> channels_;
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> channels_by_event_;
  std::map<DocumentKey, std::set<std::uint64_t>> channels_by_document_;
  std::map<std::tuple<std::string, std::uint64_t, std::string, std::string, std::uint64_t>, std::uint64_t>
      channel_ids_;

  std::uint64_t next_app_id_ = 1;
  std::unordered_map<std::uint64_t, std::string> app_names_;
  std::unordered_map<std::string, std::map<std::uint64_t, AppEventHandler>> apps_by_event_;
};

std::mutex listeners_creation;

std::shared_ptr<EventListeners> listeners_of(const AppContext& ctx) {
  std::lock_guard lk(listeners_creation);
  auto found = ctx.try_service<EventListeners>();
  if (!found) {
    found = std::make_shared<EventListeners>();
    ctx.manage(found);
  }
  return found;
}

// Runs fn on the UI thread: at once when already there, else posted (dropped when the loop is
// gone). The handle keeps the application alive while fn waits.
void on_ui_thread(const AppContext& ctx, std::function<void()> fn) {
  Backend& backend = detail::backend_of(ctx);
  if (backend.is_ui_thread()) return fn();
  (void)backend.post_to_ui([fn = std::move(fn), keep = ctx] { fn(); });
}

void run_deliveries(const AppContext& ctx, const std::vector<EventListeners::Delivery>& deliveries) {
  Backend& backend = detail::backend_of(ctx);
  for (const auto& d : deliveries) (void)backend.run_document_script(d.label, d.document, d.script);
}

// UI thread: run the event's script in every matching listener's page.
void deliver_to_pages(const AppContext& ctx, const EventTarget& target, const std::string& name,
                      const nlohmann::ordered_json& payload) {
  run_deliveries(ctx, listeners_of(ctx)->page_deliveries(target, name, payload));
}

}  // namespace

Result<void> send_page_event_to(const AppContext& ctx, const EventTarget& target,
                                const std::string& name, const nlohmann::ordered_json& payload) {
  if (!check_event_name(name)) return make_error(format_text(INVALID_EVENT_NAME, {name}));
  on_ui_thread(ctx, [ctx, target, name, payload] { deliver_to_pages(ctx, target, name, payload); });
  return {};
}

Result<void> send_page_event(const AppContext& ctx, const std::string& window_label,
                             const std::string& name, const nlohmann::ordered_json& payload) {
  return send_page_event_to(ctx, EventTarget::window(window_label), name, payload);
}

std::uint64_t listen_app_event(const AppContext& ctx, const std::string& name,
                               AppEventHandler handler) {
  return listeners_of(ctx)->add_app(name, std::move(handler));
}

void unlisten_app_event(const AppContext& ctx, std::uint64_t id) { listeners_of(ctx)->remove_app(id); }

void notify_app_listeners(const AppContext& ctx, const std::string& name, const std::string& payload_text) {
  for (const auto& h : listeners_of(ctx)->app_handlers(name)) h(payload_text);
}

Result<void> emit_app_event(const AppContext& ctx, const std::string& name,
                            const std::string& payload_text) {
  if (!check_event_name(name)) return make_error(format_text(INVALID_EVENT_NAME, {name}));
  on_ui_thread(ctx, [ctx, name, payload_text] {
    notify_app_listeners(ctx, name, payload_text);
    auto payload = nlohmann::ordered_json::parse(payload_text, nullptr, false);
    if (payload.is_discarded()) payload = payload_text;
    deliver_to_pages(ctx, EventTarget::any(), name, payload);
  });
  return {};
}

std::uint64_t add_page_listener(const AppContext& ctx, const std::string& window_label,
                                const std::string& name, const EventTarget& target,
                                std::uint64_t handler_id, std::uint64_t document) {
  return listeners_of(ctx)->add_page({window_label, document, name, target, handler_id});
}

void remove_page_listener(const AppContext& ctx, const std::string& window_label,
                          const std::string& name, std::uint64_t event_id, std::uint64_t document) {
  listeners_of(ctx)->remove_page(window_label, document, name, event_id);
}

void drop_window_listeners(const AppContext& ctx, const std::string& window_label,
                           std::uint64_t keep_document) {
  if (auto found = ctx.try_service<EventListeners>()) found->drop_window(window_label, keep_document);
}

std::size_t page_listener_count(const AppContext& ctx, const std::string& window_label,
                                std::uint64_t document) {
  return listeners_of(ctx)->page_count(window_label, document);
}

void register_plugin_listener(const AppContext& ctx, const std::string& plugin,
                              const std::string& event, const std::string& window_label,
                              std::uint64_t channel_id, std::uint64_t document) {
  listeners_of(ctx)->add_channel({window_label, document, plugin, event, channel_id});
}

void remove_plugin_listener(const AppContext& ctx, const std::string& plugin,
                            const std::string& event, const std::string& window_label,
                            std::uint64_t channel_id, std::uint64_t document) {
  listeners_of(ctx)->remove_channel({window_label, document, plugin, event, channel_id});
}

void send_plugin_event(const AppContext& ctx, const std::string& plugin, const std::string& event,
                       const nlohmann::ordered_json& payload) {
  on_ui_thread(ctx, [ctx, plugin, event, payload] {
    run_deliveries(ctx, listeners_of(ctx)->channel_deliveries(plugin, event, payload));
  });
}

void send_page_callback(const AppContext& ctx, const std::string& window_label, std::uint64_t channel_id,
                        const nlohmann::ordered_json& payload, std::uint64_t document) {
  on_ui_thread(ctx, [ctx, window_label, channel_id, payload, document] {
    run_deliveries(ctx, {{window_label, document, page_callback_script(channel_id, payload, document)}});
  });
}

bool handle_plugin_listener_command(const std::string& plugin, CommandRequest& req) {
  std::string cmd = req.command_name();
  if (cmd != "register_listener" && cmd != "remove_listener") return false;
  std::string event;
  std::uint64_t channel = 0;
  if (!take_arg(req, read_text_arg(req, "event"), event) ||
      !take_arg(req, read_u64_arg(req, cmd == "register_listener" ? "handler" : "channelId"), channel))
    return true;
  if (cmd == "register_listener")
    register_plugin_listener(req.app, plugin, event, req.window_label, channel, req.document);
  else
    remove_plugin_listener(req.app, plugin, event, req.window_label, channel, req.document);
  reply_to_page(req.reply, nlohmann::ordered_json(nullptr));
  return true;
}

}  // namespace qv::platform
