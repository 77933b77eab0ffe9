#pragma once
// The main window's event handler (close hides, the title-bar offset follows full screen) and
// the deep-link listener (show, focus, navigate to each link's page).
#include <atomic>
#include <memory>
#include <string>

#include "platform/app_context.h"
#include "platform/events.h"

namespace qv::desktop {

using platform::AppContext;
using platform::ShellWindow;

struct MainWindowEventState {
  explicit MainWindowEventState(ShellWindow w) : window(std::move(w)) {}
  ShellWindow window;
  std::atomic<bool> was_fullscreen{false};
};

// The handler object registered on the main window with add_window_event_handler.
platform::WindowEventHandler main_window_event_entry(std::shared_ptr<MainWindowEventState> state);

// The listener object registered with listen_app_event for DEEP_LINK_EVENT.
platform::AppEventHandler deep_link_entry(AppContext app);

}  // namespace qv::desktop
