// The spine of the process: the configuration, the facilities in their order, the command
// handler and the set-up hook, the application, and the UI loop on the main thread.
#include "desktop/shell.h"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "desktop/dispatch.h"
#include "desktop/main_window.h"
#include "desktop/shell_parts.h"
#include "platform/facilities/autostart.h"
#include "platform/facilities/deep_link.h"
#include "platform/facilities/dialogs.h"
#include "platform/facilities/notifications.h"
#include "platform/facilities/opener.h"
#include "platform/facilities/updater.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/page_scripts.h"

namespace qv::desktop {
namespace {

using nlohmann::literals::operator""_json_pointer;

constexpr const char* UPDATER_SETTINGS_KEY = "updater";
constexpr const char* DESKTOP_ENTRY_SUFFIX = ".desktop";
// Where the launcher entry is listed in the desktop's application menu.
constexpr const char* LAUNCHER_CATEGORIES = "Network;";

// The signal that asked the application to end (0: none).
std::atomic<int> ending_signal{0};

// Writes the message and ends the process: a fatal error of the main thread before the loop.
[[noreturn]] void fail_main_thread(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(config::CONFIGURATION_FAILED_STATUS);
}

// SIGTERM, SIGINT and SIGHUP (a logout among them) end the application through its exit run
// event, so that the facilities' exit work (the window state, the socket file) is done.
void end_on_signals(const AppContext& app) {
  static AppContext target;
  target = app;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          int expected = 0;
          if (ending_signal.compare_exchange_strong(expected, GPOINTER_TO_INT(data)))
            platform::exit_app(target, 0);
          return G_SOURCE_CONTINUE;
        },
        GINT_TO_POINTER(sig));
  }
}

// After the loop: a signal that ended it ends the process the way it would have without a
// handler, so that the parent sees it.
[[noreturn]] void end_process(int exit_code) {
  std::fflush(nullptr);
  if (int sig = ending_signal.load()) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  std::_Exit(exit_code);
}

}  // namespace

std::string desktop_entry_id() { return std::string(config::BUNDLE_IDENTIFIER) + DESKTOP_ENTRY_SUFFIX; }

std::filesystem::path bundle_executable() {
  auto self = platform::resolved_executable();
  if (!self) return {};
  std::error_code ec;
  auto bundle = self->parent_path() / config::PACKAGE_NAME;
  if (bundle != *self && std::filesystem::is_regular_file(bundle, ec)) {
    auto resolved = std::filesystem::canonical(bundle, ec);
    if (!ec) return resolved;
  }
  return *self;
}

std::vector<std::filesystem::path> bundle_png_icons(const std::filesystem::path& executable) {
  // <X>.app/Contents/MacOS/<exe> -> <X>.app/Contents/Resources/<icon file>
  auto resources = executable.parent_path().parent_path() / "Resources";
  std::vector<std::filesystem::path> out;
  for (std::string_view icon : config::BUNDLE_ICON_PATHS) {
    std::filesystem::path name = std::filesystem::path(icon).filename();
    if (name.extension() == ".png") out.push_back(resources / name);
  }
  return out;
}

platform::GtkDesktopIdentity desktop_identity_for(const config::EmbeddedContext& context) {
  platform::GtkDesktopIdentity identity;
  identity.program_name = context.settings.identifier;
  identity.application_name = context.settings.display_name;
  identity.icon_files = bundle_png_icons(bundle_executable());
  return identity;
}

namespace {

// The icon notifications name: the bundle's 128-pixel PNG (the size notification services
// show best), else another of its PNG files, else the icon theme's entry of that name.
std::string notification_icon(const std::vector<std::filesystem::path>& png_icons, const std::string& icon_name) {
  std::error_code ec;
  std::string found;
  for (const auto& file : png_icons) {
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    if (file.filename() == "128x128.png") return file.string();
    if (found.empty()) found = file.string();
  }
  return found.empty() ? icon_name : found;
}

}  // namespace

platform::WindowStateOptions exclude_main_from_initial_restore(platform::WindowStateOptions options) {
  options.skip_initial_state.insert(MAIN_WINDOW_LABEL);
  return options;
}

std::vector<std::shared_ptr<platform::Plugin>> make_facilities(const config::EmbeddedContext& context,
                                                               const FacilityOptions& options) {
  const auto& settings = context.settings;
  std::shared_ptr<const config::AccessPolicy> policy = context.access_policy;
  auto opener_scope = [policy](const std::string& url, const std::optional<std::string>& with) {
    return config::check_opener_url(config::opener_url_scope(*policy), url, with);
  };
  // The scheme the configuration declares for deep links ({"desktop": {"schemes": [...]}}).
  std::string scheme(config::DEEP_LINK_SCHEME);
  if (auto it = settings.plugin_settings.find(platform::DEEP_LINK_COMPONENT); it != settings.plugin_settings.end()) {
    auto schemes = it->second.value("/desktop/schemes"_json_pointer, nlohmann::json::array());
    if (schemes.is_array() && !schemes.empty() && schemes[0].is_string()) scheme = schemes[0].get<std::string>();
  }
  nlohmann::json updater = nlohmann::json::object();
  if (auto it = settings.plugin_settings.find(UPDATER_SETTINGS_KEY); it != settings.plugin_settings.end())
    updater = it->second;

  platform::WindowStateOptions window_state;
  window_state.flags = WINDOW_TRACK_FLAGS;
  const std::filesystem::path program = bundle_executable();
  platform::DeepLinkOptions deep_link;
  deep_link.scheme = scheme;
  deep_link.desktop_entry_id = desktop_entry_id();
  deep_link.app_name = settings.display_name;
  deep_link.executable = program;
  deep_link.icon_name = settings.identifier;
  deep_link.icon_files = bundle_png_icons(program);
  deep_link.categories = LAUNCHER_CATEGORIES;
  deep_link.startup_wm_class = settings.identifier;
  std::string icon = notification_icon(deep_link.icon_files, settings.identifier);

  return {
      platform::make_single_instance_plugin({options.single_instance_socket, second_instance_entry()}),
      platform::make_opener_plugin(opener_scope),
      platform::make_notifications_plugin(settings.display_name, settings.identifier,
                                          std::move(icon)),
      platform::make_deep_link_plugin(std::move(deep_link)),
      platform::make_updater_plugin(std::move(updater)),
      platform::make_dialog_plugin(),
      platform::make_autostart_plugin({settings.display_name, {std::string(AUTOSTART_ARG)}, program, settings.identifier}),
      platform::make_window_state_plugin(exclude_main_from_initial_restore(std::move(window_state))),
  };
}

platform::AppSettings app_settings_for(const config::EmbeddedContext& context) {
  platform::AppSettings s;
  s.bundle_identifier = context.settings.identifier;
  s.product_name = context.package.name;
  s.version = version_text(context.package.version);
  s.global_page_interface = context.settings.app.expose_global_api;
  // The platform puts its own global page interface first; the configuration's list begins
  // with the same script, which must not run twice.
  const std::string_view core = platform::core_page_script();
  if (context.global_api_scripts) {
    for (std::string_view script : *context.global_api_scripts)
      if (script != core) s.page_scripts.emplace_back(script);
  }
  return s;
}

platform::AppBuilder make_app_builder(const config::EmbeddedContext& context,
                                      std::vector<std::shared_ptr<platform::Plugin>> facilities,
                                      platform::SetupHook setup_hook) {
  platform::AppBuilder builder;
  for (auto& f : facilities) builder.register_plugin(std::move(f));
  builder.set_page_command_handler(command_dispatch_entry());
  builder.set_setup_hook(std::move(setup_hook));
  builder.set_admission(config::make_admission(context));
  return builder;
}

platform::PageCommandHandler command_dispatch_entry() {
  return [](platform::CommandRequest&& request) { return dispatch_page_command(std::move(request)); };
}

platform::SecondInstanceCallback second_instance_entry() {
  return [](const AppContext& app, std::vector<std::string> args, std::string cwd) {
    handle_second_instance(app, std::move(args), std::move(cwd));
  };
}

void handle_second_instance(const AppContext& app, std::vector<std::string>, std::string) {
  // The arguments are not examined: links among them reach the deep-link facility.
  if (auto main = platform::find_window(app, MAIN_WINDOW_LABEL)) {
    platform::show_window(*main);
    platform::focus_window(*main);
  }
}

void handle_run_event(const AppContext& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEvent::Kind::Reopen) return;
  if (auto main = platform::find_window(app, MAIN_WINDOW_LABEL)) {
    platform::show_window(*main);
    platform::focus_window(*main);
  }
}

void run_app_with(ShellParts parts) {
  // The configuration, on a thread of its own with an 8 MiB stack; its failure ends the
  // process with status 101 before anything is shown.
  config::EmbeddedContext context = config::run_configuration_thread(config::AssetTable{}, parts.configuration);
  auto facilities = parts.facilities ? parts.facilities(context) : make_facilities(context);
  // Registration has no effect of its own until the application is built, so the builder is
  // made once the configuration the facilities are made from exists.
  platform::AppBuilder builder = make_app_builder(context, std::move(facilities), setup_app_entry());
  auto backend = parts.make_backend ? parts.make_backend() : platform::make_gtk_backend(desktop_identity_for(context));
  auto app = platform::build_app(std::move(backend), std::move(builder), app_settings_for(context));
  if (!app) fail_main_thread(std::string(BUILD_FAILED) + ": " + app.error());
  end_on_signals(app->context());
  int code = platform::run_event_loop(std::move(*app), handle_run_event);
  end_process(code);
}

void run_app() { run_app_with(ShellParts{}); }

}  // namespace qv::desktop
