/*
 * Implements the opener facility with one desktop class that serves both URL opening and file
 * revealing through GIO and the session bus. A page command reads its arguments, passes any scope
 * check, then runs the hand-off as a blocking job and replies with its result. The page's command
 * task never waits on a program starting or a bus call. init registers the desktop object only for
 * service kinds not already registered, so a service registered earlier (a test's recorder, say)
 * is the one used.
 */
#include "platform/facilities/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include "platform/bridge.h"
#include "platform/runtime.h"
#include "support/url.h"

namespace qv::platform {
namespace {

constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";

// Takes ownership of err and frees it after copying its message; the fallback text is used only
// when GLib gave no error or no message.
Error gerror_text(GError* err, const char* fallback) {
  Error e{err && err->message ? err->message : fallback};
  if (err) g_error_free(err);
  return e;
}

class DesktopOpener final : public OpenerService, public RevealService {
 public:
  Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    auto parsed = parse_url(url);
    if (!parsed) return make_error(format_text(NOT_A_URL, {url}));
    // The parsed URL's href, not the page's raw text, is what reaches the program or the default
    // handler.
    std::string href = parsed->href();
    if (with) {
      // The program gets the URL as its one argument; nothing is read by a shell.
      gchar* argv[] = {const_cast<gchar*>(with->c_str()), const_cast<gchar*>(href.c_str()), nullptr};
      GError* err = nullptr;
      if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err))
        return gerror_text(err, "the program could not be started");
      return {};
    }
    return launch_default_for_scheme(parsed->record.scheme, href);
  }

  Result<void> reveal_item(const std::string& path) override {
    struct stat st {};
    // lstat rather than stat, so a dangling symbolic link still counts as present and is revealed
    // as the link itself.
    if (lstat(path.c_str(), &st) != 0) return make_error(format_text(NO_SUCH_ITEM, {path}));
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    bool shown = show_in_file_manager(uri);
    g_free(uri);
    if (shown) {
      g_object_unref(file);
      return {};
    }
    // Reached only when no file manager answered on the bus; the file's folder is then opened with
    // its default application instead.
    GFile* parent = g_file_get_parent(file);
    g_object_unref(file);
    // A path with no parent, such as "/", ends here as NO_SUCH_ITEM.
    if (!parent) return make_error(format_text(NO_SUCH_ITEM, {path}));
    char* folder = g_file_get_uri(parent);
    g_object_unref(parent);
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(folder, nullptr, &err);
    g_free(folder);
    if (!ok) return gerror_text(err, "the folder could not be opened");
    return {};
  }

 private:
  static Result<void> launch_default_for_scheme(const std::string& scheme, const std::string& href) {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!app) return make_error(format_text(NO_DEFAULT_HANDLER, {scheme + ":"}));
    // A one-element list built on the stack whose data points into href, which outlives the launch
    // call; nothing in it is freed.
    GList uris{const_cast<char*>(href.c_str()), nullptr, nullptr};
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_uris(app, &uris, nullptr, &err);
    g_object_unref(app);
    if (!ok) return gerror_text(err, "the default application could not be started");
    return {};
  }

  // The file manager's own "show this file" on the session bus; false when nobody answers.
  static bool show_in_file_manager(const char* uri) {
    // Synchronous bus calls are acceptable here because this runs as a blocking job; a missing
    // session bus simply sends the caller to the folder fallback.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME, "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
};

// open_url: arguments first, then the scope, then the hand-off on the blocking pool (starting
// a program reads the desktop's application folders and may ask the session bus).
Awaitable<void> run_open_url(CommandRequest req, OpenerScopeCheck check) {
  std::string url;
  std::optional<std::string> with;
  if (!take_arg(req, read_text_arg(req, "url"), url) || !take_arg(req, read_optional_text_arg(req, "with"), with))
    co_return;
  if (check) {
    auto allowed = check(url, with);
    // A refused URL is answered with the check's own error and never reaches the opener service.
    if (!allowed) co_return reply_to_page(req.reply, allowed);
  }
  auto opener = req.app.service<OpenerService>();
  // Captures the service and arguments by value so the job owns everything it uses while it runs
  // on the blocking pool.
  auto job = [opener, url, with] { return opener->open_url(url, with); };
  Result<void> opened = co_await start_blocking_job(std::move(job));
  reply_to_page(req.reply, opened);
}

Awaitable<void> run_reveal_item(CommandRequest req) {
  std::string path;
  if (!take_arg(req, read_text_arg(req, "path"), path)) co_return;
  auto revealer = req.app.service<RevealService>();
  auto job = [revealer, path] { return revealer->reveal_item(path); };
  Result<void> shown = co_await start_blocking_job(std::move(job));
  reply_to_page(req.reply, shown);
}

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(OpenerScopeCheck check) : check_(std::move(check)) {}

  std::string name() const override { return OPENER_COMPONENT; }

  Result<void> init(const AppContext& app) override {
    auto desktop = std::make_shared<DesktopOpener>();
    if (!app.try_service<OpenerService>()) app.manage<OpenerService>(desktop);
    if (!app.try_service<RevealService>()) app.manage<RevealService>(desktop);
    return {};
  }

  bool handle_command(CommandRequest& req) override {
    std::string cmd = req.command_name();
    if (cmd == "open_url") {
      start_task(run_open_url(std::move(req), check_));
      return true;
    }
    if (cmd == "reveal_item_in_dir") {
      start_task(run_reveal_item(std::move(req)));
      return true;
    }
    return false;
  }

 private:
  OpenerScopeCheck check_;
};

}  // namespace

void open_in_browser(const AppContext& ctx, const std::string& url) {
  (void)ctx.service<OpenerService>()->open_url(url, std::nullopt);
}

std::shared_ptr<Plugin> make_opener_plugin(OpenerScopeCheck scope_check) {
  return std::make_shared<OpenerPlugin>(std::move(scope_check));
}

std::shared_ptr<OpenerService> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }
// Each call makes a separate object, which is harmless because DesktopOpener holds no state.
std::shared_ptr<RevealService> make_desktop_revealer() { return std::make_shared<DesktopOpener>(); }

}  // namespace qv::platform
