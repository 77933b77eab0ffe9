#pragma once
// What run_app puts together, in pieces that tests can take one by one: the facilities in
// their order, the settings and builder made from the compiled configuration, the set-up hook's
// steps, and the parts run_app_with swaps for a test (backend, configuration body, facilities).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/embedded_context.h"
#include "config/settings.h"
#include "desktop/shell.h"
#include "platform/app.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/events.h"
#include "platform/facilities/single_instance.h"
#include "platform/facilities/window_state.h"
#include "support/url.h"

namespace qv::desktop {

using platform::ShellWindow;

// The local stream socket of the single-instance facility.
inline const std::string SINGLE_INSTANCE_SOCKET =
    platform::single_instance_socket_path(config::BUNDLE_IDENTIFIER);

// Every saved window property: size, position, maximized, visible, decorations, full screen.
inline constexpr std::uint32_t WINDOW_TRACK_FLAGS = platform::WINDOW_STATE_ALL;

// The message that ends the process when the application cannot be built.
inline constexpr const char* BUILD_FAILED = "error while building quorvane desktop app";

// The desktop entry id under which the deep-link facility registers the executable.
std::string desktop_entry_id();

// The program the desktop starts for links and at login: the bundle's executable beside this
// program (which hands a launch over to a running instance before loading anything heavy),
// else this program; symbolic links resolved.
std::filesystem::path bundle_executable();

// The bundle's PNG icons (of BUNDLE_ICON_PATHS) in the Resources folder of the bundle that
// holds executable: the windows' icon list and the icons installed for the launcher entry.
std::vector<std::filesystem::path> bundle_png_icons(const std::filesystem::path& executable);

// The program name, WM_CLASS, name and icons the window shell gives the application.
platform::GtkDesktopIdentity desktop_identity_for(const config::EmbeddedContext& context);

// Adds the main window to the labels the window-state facility does not restore by itself.
platform::WindowStateOptions exclude_main_from_initial_restore(platform::WindowStateOptions options);

struct FacilityOptions {
  std::string single_instance_socket = SINGLE_INSTANCE_SOCKET;
};

// The eight facilities in registration order: "single-instance", "opener", "notifications",
// "deep-link", "updater", "dialog", "autostart", "window-state".
std::vector<std::shared_ptr<platform::Plugin>> make_facilities(const config::EmbeddedContext& context,
                                                               const FacilityOptions& options = {});

// The identity and page scripts build_app takes from the configuration.
platform::AppSettings app_settings_for(const config::EmbeddedContext& context);

// The builder with the facilities in order, the page-command handler, the set-up hook and the
// admission of the configuration's access policy.
platform::AppBuilder make_app_builder(const config::EmbeddedContext& context,
                                      std::vector<std::shared_ptr<platform::Plugin>> facilities,
                                      platform::SetupHook setup_hook);

// The one-shot set-up hook that run_app registers: hands the context to setup_app; a second
// call is a programming error.
platform::SetupHook setup_app_entry();
// The page-command handler that run_app registers: dispatch_page_command.
platform::PageCommandHandler command_dispatch_entry();
// The single-instance facility's callback: handle_second_instance.
platform::SecondInstanceCallback second_instance_entry();

// The parts of run_app that tests swap.
struct ShellParts {
  std::function<std::shared_ptr<platform::Backend>()> make_backend;  // none: GTK
  config::ConfigurationBody configuration = config::build_embedded_context_entry;
  std::function<std::vector<std::shared_ptr<platform::Plugin>>(const config::EmbeddedContext&)>
      facilities;  // none: make_facilities(context)
};
[[noreturn]] void run_app_with(ShellParts parts);

// The steps of setup_app, in order. Each defaults to the real operation; tests record or
// replace them.
struct SetupSteps {
  std::function<Result<void>(const AppContext&)> build_app_menu;
  std::function<void(const AppContext&)> init_folder_uploads;
  std::function<std::vector<std::string>()> program_arguments;
  std::function<Url()> boot_page_address;
  std::function<Result<ShellWindow>(const AppContext&, const Url&)> create_main_window;
  std::function<bool(const AppContext&, const ShellWindow&)> check_saved_window_state;
  std::function<Result<void>(const ShellWindow&, std::uint32_t)> apply_saved_window_state;
  std::function<void(const AppContext&, const ShellWindow&)> centre_if_off_screen;  // none: skipped
  std::function<void(const ShellWindow&)> show_window;
  std::function<std::uint64_t(const ShellWindow&, platform::WindowEventHandler)> add_window_event_handler;
  std::function<std::uint64_t(const AppContext&, const std::string&, platform::AppEventHandler)>
      listen_app_event;
  std::function<void(AppContext)> spawn_update_task;
  std::function<void(const AppContext&)> start_offline_watchdog;

  // The real operations.
  static SetupSteps real();
};
Result<void> setup_app_with(AppContext app, const SetupSteps& steps);

}  // namespace qv::desktop
