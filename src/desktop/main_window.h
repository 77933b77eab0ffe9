#pragma once
// The main window: its creation on the boot page, the check of the saved window state before
// the restore, and the offline watchdog.
#include <cstdint>
#include <vector>

#include "platform/app_context.h"
#include "support/result.h"
#include "support/url.h"

namespace qv::desktop {

using platform::AppContext;
using platform::ShellWindow;

inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// The smallest inner size of the main window, logical pixels; a saved size below it (divided
// by the scale factor) is not restored.
inline constexpr double MAIN_WINDOW_MIN_WIDTH = 900.0;
inline constexpr double MAIN_WINDOW_MIN_HEIGHT = 600.0;

// The saved properties the start-up restore applies: everything but visibility.
inline constexpr std::uint32_t WINDOW_RESTORE_FLAGS = 55;

// Creates the window "main", hidden, with its page on start_url, the injected page script,
// the navigation filter and the page-load handler. An error is the window shell's.
Result<ShellWindow> create_main_window(const AppContext& app, const Url& start_url);

// True when the saved geometry of the main window may be applied.
bool check_saved_window_state(const AppContext& app, const ShellWindow& window);

// True when some monitor's rectangle (physical pixels, right and bottom edges outside)
// contains the point.
bool point_on_any_monitor(const std::vector<platform::Monitor>& monitors, double x, double y);

// After the saved geometry was applied: when the position it restored lies on none of the
// monitors (a display since removed, or an entry whose other members the check could not
// read), the window keeps its restored size and is centred on the main display (the primary
// monitor, else the first) instead of being left off screen.
void centre_if_off_screen(const AppContext& app, const ShellWindow& window);

// Starts the detached thread that shows the offline page when nothing has loaded in time.
void start_offline_watchdog(const AppContext& app);

}  // namespace qv::desktop
