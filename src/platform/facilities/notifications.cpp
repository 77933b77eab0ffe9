#include "platform/facilities/notifications.h"

#include <libnotify/notify.h>

#include <cstring>

#include "platform/app_core.h"
#include "platform/bridge.h"
#include "platform/events.h"
#include "support/json.h"

namespace qv::platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* OPEN_LABEL = "Open";
constexpr const char* ACTIONS_CAPABILITY = "actions";

// A title or body as the page gave it: a text as it stands, anything else as JSON text.
std::string display_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json::json_compact(value);
}

bool server_has_actions() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && std::strcmp(static_cast<const char*>(c->data), ACTIONS_CAPABILITY) == 0) found = true;
  g_list_free_full(caps, g_free);
  return found;
}

// What a click reports, kept with the notification's default action.
struct ClickData {
  std::weak_ptr<detail::AppCore> core;
  Json payload;
};

void on_default_action(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<ClickData*>(data);
  if (auto core = click->core.lock())
    send_plugin_event(AppContext(core), NOTIFICATIONS_COMPONENT, NOTIFICATION_CLICKED_EVENT, click->payload);
}

// The notification is kept until the server says it is closed, so that its action still
// reaches us; this drops the last reference.
void on_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

class NotificationsPlugin final : public Plugin {
 public:
  explicit NotificationsPlugin(std::string app_name) : app_name_(std::move(app_name)) {}

  std::string name() const override { return NOTIFICATIONS_COMPONENT; }

  Result<void> init(const AppContext& app) override {
    core_ = app.core_ptr();
    return {};
  }

  // UI thread (libnotify is used from it alone).
  bool handle_command(CommandRequest& req) override {
    std::string cmd = req.command_name();
    if (handle_plugin_listener_command(NOTIFICATIONS_COMPONENT, req)) return true;
    if (cmd == "is_permission_granted") {
      reply_to_page(req.reply, Json(true));
    } else if (cmd == "request_permission") {
      reply_to_page(req.reply, Json(PERMISSION_GRANTED));
    } else if (cmd == "set_click_listener_active") {
      set_click_listener_active(req);
    } else if (cmd == "notify") {
      notify(req);
    } else {
      reply_to_page(req.reply, make_error(format_text(NOTIFICATIONS_UNSUPPORTED, {cmd})));
    }
    return true;
  }

 private:
  void set_click_listener_active(CommandRequest& req) {
    auto active = read_json_arg(req, "active");
    if (!active) return reply_to_page(req.reply, Error{active.error()});
    if (!active->is_boolean()) {
      return reply_to_page(req.reply, make_error(format_text(
          INVALID_ARGS, {"active", req.command_name(), json::invalid_type_text(*active, json::kExpectBool)})));
    }
    click_listener_active_ = active->get<bool>();
    reply_to_page(req.reply, Json(nullptr));
  }

  void notify(CommandRequest& req) {
    auto options = read_json_arg(req, "options");
    if (!options) return reply_to_page(req.reply, Error{options.error()});
    if (!options->is_object()) {
      return reply_to_page(req.reply, make_error(format_text(
          INVALID_ARGS, {"options", req.command_name(), json::invalid_type_text(*options, "a map")})));
    }
    const Json& o = *options;
    std::string title = o.contains("title") ? display_text(o["title"]) : std::string();
    std::optional<std::string> body;
    if (o.contains("body") && !o["body"].is_null()) body = display_text(o["body"]);

    if (!notify_is_initted() && !notify_init(app_name_.c_str()))
      return reply_to_page(req.reply, make_error(format_text(NOTIFICATION_NOT_SHOWN, {"no notification service"})));
    NotifyNotification* n = notify_notification_new(title.c_str(), body ? body->c_str() : nullptr, nullptr);
    if (click_listener_active_ && server_has_actions()) {
      auto* click = new ClickData{core_, Json::object()};
      click->payload["id"] = o.contains("id") ? o["id"] : Json(nullptr);
      click->payload["data"] = o.contains("extra") && o["extra"].is_object() ? o["extra"] : Json::object();
      notify_notification_add_action(n, DEFAULT_ACTION, OPEN_LABEL, on_default_action, click,
                                     [](gpointer p) { delete static_cast<ClickData*>(p); });
    }
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      std::string text = err && err->message ? err->message : "unknown error";
      if (err) g_error_free(err);
      g_object_unref(n);
      return reply_to_page(req.reply, make_error(format_text(NOTIFICATION_NOT_SHOWN, {text})));
    }
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
    reply_to_page(req.reply, Json(nullptr));
  }

  std::string app_name_;
  std::weak_ptr<detail::AppCore> core_;
  bool click_listener_active_ = false;
};

}  // namespace

std::shared_ptr<Plugin> make_notifications_plugin(std::string app_name) {
  return std::make_shared<NotificationsPlugin>(std::move(app_name));
}

}  // namespace qv::platform
