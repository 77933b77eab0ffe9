#pragma once
// The main window's event handler (close hides, the title-bar offset follows full screen) and
// the deep-link listener (show, focus, navigate to each link's page).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_context.h"
#include "platform/events.h"
#include "support/url.h"

namespace qv::desktop {

using platform::AppContext;
using platform::ShellWindow;

struct MainWindowEventState {
  explicit MainWindowEventState(ShellWindow w) : window(std::move(w)) {}
  ShellWindow window;
  std::atomic<bool> was_fullscreen{false};
};

// The characters a deep-link target may hold besides ASCII letters and digits.
inline constexpr std::string_view DEEP_LINK_SAFE_CHARS = "/-_.?=&%+~";

// Close requested: the window stays and is hidden. Resized: the page's --titlebar follows a
// change between full screen ("0px") and windowed (WINDOWED_TITLE_BAR, the value pages load
// with). Other events: nothing.
void handle_main_window_event(MainWindowEventState& state, const platform::WindowEvent& event);

// The handler object registered on the main window with add_window_event_handler.
platform::WindowEventHandler main_window_event_entry(std::shared_ptr<MainWindowEventState> state);

// The page on the web application's origin that a deep link names ("/" host, path, "?" query),
// or nothing when the link names none: an empty target, a character outside the letters,
// digits and DEEP_LINK_SAFE_CHARS, or a target that is not an absolute path (an opaque path
// such as quorvane:.example.net/x, which appended to the origin would name another host).
std::optional<std::string> deep_link_target(const Url& url);

// For a payload that is a JSON array of URL texts: shows and focuses the main window, then
// sends its page to each link's target in order. Any other payload does nothing.
void open_deep_links(const AppContext& app, const std::string& payload);

// The listener object registered with listen_app_event for DEEP_LINK_EVENT.
platform::AppEventHandler deep_link_entry(AppContext app);

}  // namespace qv::desktop
