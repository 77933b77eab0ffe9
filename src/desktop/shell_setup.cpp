// The set-up hook: the steps that put the running application together, once, on the UI
// thread, before the loop handles any other event.
#include <memory>

#include "app_update/update_task.h"
#include "desktop/main_window.h"
#include "desktop/menu.h"
#include "desktop/pages.h"
#include "desktop/shell.h"
#include "desktop/shell_parts.h"
#include "desktop/window_events.h"
#include "folder_watch/init.h"
#include "platform/facilities/deep_link.h"
#include "platform/facilities/window_state.h"
#include "platform/runtime.h"

namespace qv::desktop {

bool launched_by_autostart(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == AUTOSTART_ARG) return true;
  return false;
}

SetupSteps SetupSteps::real() {
  SetupSteps s;
  s.build_app_menu = desktop::build_app_menu;
  s.init_folder_uploads = folder_watch::init_folder_uploads;
  s.program_arguments = platform::program_arguments;
  s.boot_page_address = desktop::boot_page_address;
  s.create_main_window = desktop::create_main_window;
  s.check_saved_window_state = desktop::check_saved_window_state;
  s.apply_saved_window_state = platform::apply_saved_window_state;
  s.centre_if_off_screen = desktop::centre_if_off_screen;
  s.show_window = platform::show_window;
  s.add_window_event_handler = platform::add_window_event_handler;
  s.listen_app_event = platform::listen_app_event;
  s.spawn_update_task = app_update::spawn_update_task;
  s.start_offline_watchdog = desktop::start_offline_watchdog;
  return s;
}

Result<void> setup_app_with(AppContext app, const SetupSteps& steps) {
  // 1. The application menu; its error ends the start-up before anything else exists.
  if (auto menu = steps.build_app_menu(app); !menu) return menu;
  // 2. Folder uploads: store file, state, watcher, catch-up scan, poller.
  steps.init_folder_uploads(app);
  // 3. Started at login?
  const bool autostart = launched_by_autostart(steps.program_arguments());
  // 4, 5. The main window, hidden, on the boot page.
  Url start = steps.boot_page_address();
  auto window = steps.create_main_window(app, start);
  if (!window) return Error{window.error()};
  // 6. The remembered geometry, unless the check vetoes it (visibility is never restored); a
  // restored position on no monitor gives way to a centred window of the restored size.
  if (steps.check_saved_window_state(app, *window)) {
    (void)steps.apply_saved_window_state(*window, WINDOW_RESTORE_FLAGS);
    if (steps.centre_if_off_screen) steps.centre_if_off_screen(app, *window);
  }
  // 7. Shown, unless the system started the application at login.
  if (!autostart) steps.show_window(*window);
  // 8. The window's event handler.
  (void)steps.add_window_event_handler(
      *window, main_window_event_entry(std::make_shared<MainWindowEventState>(*window)));
  // 9. The deep-link listener, for the life of the process.
  (void)platform::lookup_app_service<platform::DeepLinkService>(app);
  const std::string name = platform::DEEP_LINK_EVENT;
  if (!platform::check_event_name(name)) platform::fatal_error("invalid event name " + name);
  (void)steps.listen_app_event(app, name, deep_link_entry(app));
  // 10. The background update task.
  steps.spawn_update_task(app);
  // 11. The offline watchdog.
  steps.start_offline_watchdog(app);
  return {};
}

Result<void> setup_app(AppContext app) {
  static const SetupSteps steps = SetupSteps::real();
  return setup_app_with(std::move(app), steps);
}

platform::SetupHook setup_app_entry() {
  auto called = std::make_shared<bool>(false);
  return [called](AppContext app) -> Result<void> {
    if (*called) platform::fatal_error("the set-up hook was called twice");
    *called = true;
    return setup_app(std::move(app));
  };
}

}  // namespace qv::desktop
