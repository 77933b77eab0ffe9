// Placeholder until the window events and deep links are built: a close request hides the
// window.
#include "desktop/window_events.h"

namespace qv::desktop {

platform::WindowEventHandler main_window_event_entry(std::shared_ptr<MainWindowEventState> state) {
  return [state](const ShellWindow&, const platform::WindowEvent& ev) {
    if (ev.kind() != platform::WindowEventKind::CloseRequested) return;
    (void)platform::veto_window_close(ev.close);
    platform::hide_window(state->window);
  };
}

platform::AppEventHandler deep_link_entry(AppContext) {
  return [](const std::string&) {};
}

}  // namespace qv::desktop
