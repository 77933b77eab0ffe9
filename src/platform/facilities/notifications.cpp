#include "platform/facilities/notifications.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/app_core.h"
#include "platform/bridge.h"
#include "platform/runtime.h"
#include "platform/events.h"
#include "platform/facilities/opener.h"
#include "support/json.h"

namespace qv::platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* OPEN_LABEL = "Open";
constexpr const char* ACTIONS_CAPABILITY = "actions";
constexpr const char* MARKUP_CAPABILITY = "body-markup";
// What a title or a body may hold at most, in bytes: a notification is a few lines, and a page
// may hand over megabytes.
constexpr std::size_t MAX_TEXT_BYTES = 4096;
constexpr const char* DOWNLOAD_SAVED_TITLE = "Download finished";
constexpr const char* SHOW_IN_FOLDER_LABEL = "Show in folder";
constexpr const char* SERVICE_NAME = "org.freedesktop.Notifications";
constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVICE_INTERFACE = "org.freedesktop.Notifications";

// A title or body as the page gave it: a text as it stands, anything else as JSON text.
std::string display_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json::json_compact(value);
}

}  // namespace

std::string notification_text(const std::string& text, std::size_t max_bytes) {
  std::string out = text;
  if (!g_utf8_validate(out.c_str(), static_cast<gssize>(out.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(out.c_str(), static_cast<gssize>(out.size()));
    out = valid;
    g_free(valid);
  }
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

namespace {

// The body as the service reads it: a service with markup takes the text escaped, so that what
// the page wrote is shown as written and never read as links, images or styling.
std::string body_for_service(const std::string& body, bool markup) {
  if (!markup) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// One notification on its way to the service.
struct Request {
  std::string title;
  std::string body;
  // What a click on the notification reports; nothing: it offers no action.
  std::optional<Json> click;
  // Or, for the application's own notifications, what a click does (on the client's thread),
  // offered under this label.
  std::function<void()> on_click;
  std::string click_label = OPEN_LABEL;
  // What get_active lists while the notification is shown: {id, title, body, extra}.
  Json record;
  ReplyHandle reply;  // none for the application's own
};

// The facility's client of the notification service. Everything below except submit() runs on
// the client's thread, inside its GLib loop.
class NotificationClient : public std::enable_shared_from_this<NotificationClient> {
 public:
  NotificationClient(std::string app_name, std::string desktop_entry, std::string icon,
                     std::weak_ptr<detail::AppCore> core)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)), icon_(std::move(icon)),
        core_(std::move(core)) {}

  // Any thread (the UI thread): hands the request to the client's thread, started on the
  // first one, and returns at once.
  void submit(Request request) {
    post([request = std::move(request)](NotificationClient& self) mutable { self.handle(std::move(request)); });
  }

  // The application's own notifications that the service still shows, oldest first.
  void list_active(ReplyHandle reply) {
    post([reply = std::move(reply)](NotificationClient& self) {
      Json list = Json::array();
      for (const auto& [id, record] : self.active_) list.push_back(record);
      reply_to_page(reply, list);
    });
  }

  // Closes the application's own notifications whose page id is among ids (all of them when
  // ids is none); answered null once the service has answered every close.
  void close(std::optional<std::vector<Json>> ids, ReplyHandle reply) {
    post([ids = std::move(ids), reply = std::move(reply)](NotificationClient& self) {
      self.close_matching(ids, reply);
    });
  }

 private:
  void post(std::function<void(NotificationClient&)> fn) {
    if (!context_) start();
    struct Call {
      std::shared_ptr<NotificationClient> self;
      std::function<void(NotificationClient&)> fn;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          call->fn(*call->self);
          return G_SOURCE_REMOVE;
        },
        new Call{shared_from_this(), std::move(fn)}, [](gpointer data) { delete static_cast<Call*>(data); });
  }

  void close_matching(const std::optional<std::vector<Json>>& ids, const ReplyHandle& reply) {
    std::vector<guint32> closing;
    for (auto it = active_.begin(); it != active_.end();) {
      bool match = !ids;
      if (ids)
        for (const auto& want : *ids) match = match || it->second["id"] == want;
      if (!match) {
        ++it;
        continue;
      }
      closing.push_back(it->first);
      clicks_.erase(it->first);
      it = active_.erase(it);
    }
    if (closing.empty() || !bus_) return reply_to_page(reply, Json(nullptr));
    // A notification that the service no longer has is closed all the same: its error is
    // not the page's.
    struct Closing {
      std::size_t left;
      ReplyHandle reply;
    };
    auto* pending = new Closing{closing.size(), reply};
    for (guint32 id : closing) {
      g_dbus_connection_call(bus_, SERVICE_NAME, SERVICE_PATH, SERVICE_INTERFACE, "CloseNotification",
                             g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             [](GObject* source, GAsyncResult* result, gpointer data) {
                               auto* p = static_cast<Closing*>(data);
                               GError* error = nullptr;
                               if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
                                 g_variant_unref(answer);
                               g_clear_error(&error);
                               if (--p->left > 0) return;
                               reply_to_page(p->reply, Json(nullptr));
                               delete p;
                             },
                             pending);
    }
  }

  // The thread lives as long as the process: the service's signals may come at any time.
  void start() {
    context_ = g_main_context_new();
    std::thread([self = shared_from_this()] {
      name_this_thread("qv-notify");
      g_main_context_push_thread_default(self->context_);
      GMainLoop* loop = g_main_loop_new(self->context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  void handle(Request request) {
    if (bus_) return ask_capabilities(std::move(request));
    waiting_.push_back(std::move(request));
    if (connecting_) return;
    connecting_ = true;
    auto* self = new std::shared_ptr<NotificationClient>(shared_from_this());
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &NotificationClient::on_bus, self);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<NotificationClient>> held(static_cast<std::shared_ptr<NotificationClient>*>(data));
    NotificationClient& self = **held;
    self.connecting_ = false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    auto waiting = std::move(self.waiting_);
    self.waiting_.clear();
    if (!bus) {
      // Told to each; the next notification tries again.
      std::string text = error_text(error);
      for (auto& r : waiting) answer(r, make_error(format_text(NOTIFICATION_NOT_SHOWN, {text})));
      return;
    }
    self.bus_ = bus;
    self.subscribe();
    for (auto& r : waiting) self.ask_capabilities(std::move(r));
  }

  void subscribe() {
    auto* weak = new std::weak_ptr<NotificationClient>(weak_from_this());
    auto drop = [](gpointer data) { delete static_cast<std::weak_ptr<NotificationClient>*>(data); };
    g_dbus_connection_signal_subscribe(bus_, SERVICE_NAME, SERVICE_INTERFACE, nullptr, SERVICE_PATH, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &NotificationClient::on_signal, weak, drop);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    auto self = static_cast<std::weak_ptr<NotificationClient>*>(data)->lock();
    if (!self) return;
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      if (auto own = self->own_clicks_.find(id);
          own != self->own_clicks_.end() && g_strcmp0(action, DEFAULT_ACTION) == 0) {
        own->second();
        return;
      }
      auto it = self->clicks_.find(id);
      auto core = self->core_.lock();
      if (it != self->clicks_.end() && g_strcmp0(action, DEFAULT_ACTION) == 0 && core)
        send_plugin_event(AppContext(core), NOTIFICATIONS_COMPONENT, NOTIFICATION_CLICKED_EVENT, it->second);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->clicks_.erase(id);
      self->own_clicks_.erase(id);
      self->active_.erase(id);
    }
  }

  // The page's notify is answered; the application's own notifications have nobody to answer.
  template <class Answer>
  static void answer(const Request& request, const Answer& value) {
    if (request.reply.valid()) reply_to_page(request.reply, value);
  }

  // The default action is offered only where the service has actions, and the body is escaped
  // where it reads markup: both are asked each time (the service may have been replaced).
  void ask_capabilities(Request request) {
    struct Pending {
      std::shared_ptr<NotificationClient> self;
      Request request;
    };
    g_dbus_connection_call(bus_, SERVICE_NAME, SERVICE_PATH, SERVICE_INTERFACE, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer data) {
                             std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                             bool actions = false, markup = false;
                             GError* error = nullptr;
                             if (GVariant* caps = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
                               GVariantIter* iter = nullptr;
                               const gchar* cap = nullptr;
                               g_variant_get(caps, "(as)", &iter);
                               while (g_variant_iter_loop(iter, "&s", &cap))
                                 if (g_strcmp0(cap, ACTIONS_CAPABILITY) == 0) {
                                   actions = true;
                                 } else if (g_strcmp0(cap, MARKUP_CAPABILITY) == 0) {
                                   markup = true;
                                 }
                               g_variant_iter_free(iter);
                               g_variant_unref(caps);
                             } else {
                               g_clear_error(&error);  // a service that does not say has neither
                             }
                             p->self->send(std::move(p->request), actions, markup);
                           },
                           new Pending{shared_from_this(), std::move(request)});
  }

  // The title and the body go as text: whole UTF-8 characters, at most MAX_TEXT_BYTES each; the
  // body escaped for a service with markup (the title is never read as markup). The
  // application's icon is named as the app_icon, and as the image-path hint when it is a file.
  void send(Request request, bool actions_offered, bool markup) {
    const bool with_action = actions_offered && (request.click || request.on_click);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (with_action) {
      g_variant_builder_add(&actions, "s", DEFAULT_ACTION);
      g_variant_builder_add(&actions, "s", request.click_label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
    if (!desktop_entry_.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    std::string app_icon = icon_;
    if (!icon_.empty() && icon_.front() == '/') {
      g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon_.c_str()));
      gchar* uri = g_filename_to_uri(icon_.c_str(), nullptr, nullptr);
      app_icon = uri ? uri : "";
      g_free(uri);
    }
    const std::string title = notification_text(request.title, MAX_TEXT_BYTES);
    const std::string body = body_for_service(notification_text(request.body, MAX_TEXT_BYTES), markup);
    GVariant* params = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, app_icon.c_str(), title.c_str(),
                                     body.c_str(), &actions, &hints, -1);
    struct Pending {
      std::shared_ptr<NotificationClient> self;
      Request request;
      bool with_action;
    };
    g_dbus_connection_call(bus_, SERVICE_NAME, SERVICE_PATH, SERVICE_INTERFACE, "Notify", params,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer data) {
                             std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                             GError* error = nullptr;
                             GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (!answer) {
                               const std::string text = format_text(NOTIFICATION_NOT_SHOWN, {error_text(error)});
                               if (!p->request.reply.valid()) std::fprintf(stderr, "%s\n", text.c_str());
                               NotificationClient::answer(p->request, make_error(text));
                               return;
                             }
                             guint32 id = 0;
                             g_variant_get(answer, "(u)", &id);
                             g_variant_unref(answer);
                             // Kept until the service says the notification is closed.
                             if (p->with_action && p->request.click) p->self->clicks_[id] = std::move(*p->request.click);
                             if (p->with_action && p->request.on_click)
                               p->self->own_clicks_[id] = std::move(p->request.on_click);
                             if (!p->request.record.is_null()) p->self->active_[id] = std::move(p->request.record);
                             NotificationClient::answer(p->request, Json(nullptr));
                           },
                           new Pending{shared_from_this(), std::move(request), with_action});
  }

  const std::string app_name_;
  const std::string desktop_entry_;
  const std::string icon_;  // a file's path or an icon name; empty: none
  const std::weak_ptr<detail::AppCore> core_;
  GMainContext* context_ = nullptr;  // set on the UI thread before the client's thread starts

  // The client's thread only.
  GDBusConnection* bus_ = nullptr;
  bool connecting_ = false;
  std::vector<Request> waiting_;       // for the bus connection
  std::map<guint32, Json> clicks_;     // by the service's notification id
  std::map<guint32, std::function<void()>> own_clicks_;  // the application's own, likewise
  std::map<guint32, Json> active_;     // shown and not closed, by the service's id: the records
};

class NotificationsPlugin final : public Plugin {
 public:
  NotificationsPlugin(std::string app_name, std::string desktop_entry, std::string icon)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)), icon_(std::move(icon)) {}

  std::string name() const override { return NOTIFICATIONS_COMPONENT; }

  Result<void> init(const AppContext& app) override {
    client_ = std::make_shared<NotificationClient>(app_name_, desktop_entry_, icon_, app.core_ptr());
    return {};
  }

  // A finished download is told with the file's name; a click shows the file in its folder.
  void on_run_event(const AppContext& app, const RunEvent& ev) override {
    if (ev.kind != RunEvent::Kind::DownloadSaved) return;
    Request request;
    request.title = DOWNLOAD_SAVED_TITLE;
    request.body = std::filesystem::path(ev.file).filename().string();
    request.click_label = SHOW_IN_FOLDER_LABEL;
    request.on_click = [core = std::weak_ptr<detail::AppCore>(app.core_ptr()), file = ev.file] {
      // The file manager is asked and waited for on a thread of the reveal's own.
      std::thread([core, file] {
        auto held = core.lock();
        if (!held) return;
        auto revealer = AppContext(held).try_service<RevealService>();
        if (!revealer) return;
        if (auto shown = revealer->reveal_item(file); !shown)
          std::fprintf(stderr, "the download could not be shown: %s\n", shown.error().c_str());
      }).detach();
    };
    client_->submit(std::move(request));
  }

  // UI thread.
  bool handle_command(CommandRequest& req) override {
    std::string cmd = req.command_name();
    if (handle_plugin_listener_command(NOTIFICATIONS_COMPONENT, req)) return true;
    if (cmd == "is_permission_granted") {
      reply_to_page(req.reply, Json(true));
    } else if (cmd == "request_permission") {
      reply_to_page(req.reply, Json(PERMISSION_GRANTED));
    } else if (cmd == "set_click_listener_active") {
      set_click_listener_active(req);
    } else if (cmd == "notify" || cmd == "show") {
      notify(req);
    } else if (cmd == "batch") {
      batch(req);
    } else if (cmd == "permission_state" || cmd == "check_permissions") {
      reply_to_page(req.reply, Json(PERMISSION_GRANTED));
    } else if (cmd == "get_active") {
      client_->list_active(req.reply);
    } else if (cmd == "cancel_all") {
      client_->close(std::nullopt, req.reply);
    } else if (cmd == "cancel" || cmd == "remove_active") {
      std::vector<Json> ids;
      if (!take_arg(req, read_page_ids(req), ids)) return true;
      client_->close(std::move(ids), req.reply);
    } else {
      reply_to_page(req.reply, make_error(format_text(NOTIFICATIONS_UNSUPPORTED, {cmd})));
    }
    return true;
  }

 private:
  void set_click_listener_active(CommandRequest& req) {
    bool active = false;
    if (!take_arg(req, read_bool_arg(req, "active"), active)) return;
    click_listener_active_ = active;
    reply_to_page(req.reply, Json(nullptr));
  }

  void notify(CommandRequest& req) {
    Json options;
    Request request;
    if (!take_arg(req, read_json_arg(req, "options"), options) ||
        !take_arg(req, read_request(req, "options", options), request))
      return;
    request.reply = req.reply;
    client_->submit(std::move(request));
  }

  // {notifications: [options, ...]}: each sent as notify sends it; answered null once the
  // service has taken all of them, or with the first error.
  void batch(CommandRequest& req) {
    Json list;
    if (!take_arg(req, read_list_arg(req, "notifications"), list)) return;
    std::vector<Request> requests;
    for (const auto& options : list) {
      Request request;
      if (!take_arg(req, read_request(req, "notifications", options), request)) return;
      requests.push_back(std::move(request));
    }
    if (requests.empty()) return reply_to_page(req.reply, Json(nullptr));
    struct Batch {
      std::size_t left;
      std::optional<std::string> error;
      ReplyHandle reply;
    };
    auto state = std::make_shared<Batch>(Batch{requests.size(), std::nullopt, req.reply});
    for (auto& request : requests) {
      request.reply = ReplyHandle(req.app, [state](PageReply answer) {
        if (answer.kind == PageReply::Kind::Error && !state->error) state->error = answer.error;
        if (--state->left > 0) return;
        if (state->error) reply_to_page(state->reply, Error{*state->error});
        else reply_to_page(state->reply, Json(nullptr));
      });
      client_->submit(std::move(request));
    }
  }

  // A notification's options ({id?, title, body?, extra?}), given under key, as the request
  // that sends it.
  Result<Request> read_request(const CommandRequest& req, const char* key, const Json& o) const {
    if (!o.is_object()) return arg_type_error(req, key, o, json::kExpectMap);
    Request request;
    // Kept as they are shown (get_active lists them): cut to MAX_TEXT_BYTES each.
    request.title = notification_text(o.contains("title") ? display_text(o["title"]) : std::string(), MAX_TEXT_BYTES);
    if (o.contains("body") && !o["body"].is_null())
      request.body = notification_text(display_text(o["body"]), MAX_TEXT_BYTES);
    Json id = o.contains("id") ? o["id"] : Json(nullptr);
    Json extra = o.contains("extra") && o["extra"].is_object() ? o["extra"] : Json::object();
    // Kept while the notification is shown, and handed back with its clicks.
    if (json::json_compact(extra).size() > MAX_NOTIFICATION_EXTRA_BYTES)
      return make_error(format_text(NOTIFICATION_EXTRA_TOO_LARGE, {std::to_string(MAX_NOTIFICATION_EXTRA_BYTES)}));
    if (click_listener_active_) {
      Json click = Json::object();
      click["id"] = id;
      click["data"] = extra;
      request.click = std::move(click);
    }
    request.record = Json{{"id", id}, {"title", request.title}, {"body", request.body}, {"extra", extra}};
    return request;
  }

  // The page ids of cancel {notifications: [id, ...]} and remove_active
  // {notifications: [{id}, ...]}; either takes both forms.
  static Result<std::vector<Json>> read_page_ids(const CommandRequest& req) {
    auto list = read_list_arg(req, "notifications");
    if (!list) return Error{list.error()};
    std::vector<Json> ids;
    for (const auto& entry : *list) {
      if (entry.is_object() && entry.contains("id")) ids.push_back(entry["id"]);
      else if (entry.is_number()) ids.push_back(entry);
      else return arg_type_error(req, "notifications", entry, "a notification id");
    }
    return ids;
  }

  std::string app_name_;
  std::string desktop_entry_;
  std::string icon_;
  std::shared_ptr<NotificationClient> client_;
  bool click_listener_active_ = false;
};

}  // namespace

std::shared_ptr<Plugin> make_notifications_plugin(std::string app_name, std::string desktop_entry, std::string icon) {
  return std::make_shared<NotificationsPlugin>(std::move(app_name), std::move(desktop_entry), std::move(icon));
}

}  // namespace qv::platform
