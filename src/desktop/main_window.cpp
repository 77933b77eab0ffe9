// Placeholder until the main window is built: the window with its size, hidden, black.
#include "desktop/main_window.h"

namespace qv::desktop {

Result<ShellWindow> create_main_window(const AppContext& app, const Url& start_url) {
  platform::WindowSettings window;
  window.title = "Quorvane";
  window.width = 1440.0;
  window.height = 900.0;
  window.min_width = 900.0;
  window.min_height = 600.0;
  window.visible = false;
  window.transparent_title_bar = true;
  window.background = platform::Rgba{0, 0, 0, 255};
  platform::PageOptions page;
  page.background = platform::Rgba{0, 0, 0, 255};
  return platform::create_window_with_page(app, MAIN_WINDOW_LABEL, start_url.href(), window,
                                           std::move(page));
}

bool check_saved_window_state(const AppContext&, const ShellWindow&) { return true; }

bool point_on_any_monitor(const std::vector<platform::Monitor>&, double, double) { return true; }

void start_offline_watchdog(const AppContext&) {}

}  // namespace qv::desktop
