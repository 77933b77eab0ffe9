/*
 * Creates the hidden main window and judges its saved geometry. create_main_window fills the
 * window and page options and attaches the navigation and page-load hooks.
 * check_saved_window_state parses the state file with nlohmann's parser and rejects a restore
 * whose size is under the minimum or whose position is off every monitor. centre_if_off_screen
 * rereads the same file with the window-state facility's reader and recentres the window on the
 * main display when the restored point is off screen.
 */
#include "desktop/main_window.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "desktop/navigation.h"
#include "desktop/pages.h"
#include "platform/facilities/window_state.h"
#include "platform/paths.h"
#include "platform/runtime.h"

namespace qv::desktop {

namespace {

constexpr const char* MAIN_WINDOW_TITLE = "Quorvane";
constexpr double MAIN_WINDOW_WIDTH = 1440.0;
constexpr double MAIN_WINDOW_HEIGHT = 900.0;
constexpr platform::Rgba BLACK{0, 0, 0, 255};
constexpr const char* THREAD_SPAWN_FAILED = "failed to spawn thread";
// The height of the local pages' drag strip, the title-bar offset's 38 px.
constexpr int LOCAL_PAGE_DRAG_STRIP = 38;

// Nothing when the file cannot be opened or a read error sets bad; reaching the end sets eof and
// fail but not bad, so a complete read still returns its bytes.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Nothing when the entry is not an object or the member is absent or not a number; integers and
// floating values are both read as double.
std::optional<double> number_member(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

Result<ShellWindow> create_main_window(const AppContext& app, const Url& start_url) {
  platform::WindowSettings window;
  window.title = MAIN_WINDOW_TITLE;
  window.width = MAIN_WINDOW_WIDTH;
  window.height = MAIN_WINDOW_HEIGHT;
  window.min_width = MAIN_WINDOW_MIN_WIDTH;
  window.min_height = MAIN_WINDOW_MIN_HEIGHT;
  window.visible = false;
  window.transparent_title_bar = true;
  window.background = BLACK;
  platform::PageOptions page;
  page.init_scripts = {std::string(INJECTED_SCRIPT)};
  page.background = BLACK;
  page.native_drag_drop = false;
  // The offline watchdog sends the page to the offline page's data: URL.
  page.allow_data_url_navigation = true;
  // The local pages' top strip moves the window natively: data: pages get no window command.
  page.data_page_drag_strip = LOCAL_PAGE_DRAG_STRIP;
  page.on_navigation = navigation_filter_entry(app);
  page.on_page_load = page_load_entry();
  return platform::create_window_with_page(app, MAIN_WINDOW_LABEL, start_url.href(), window,
                                           std::move(page));
}

bool check_saved_window_state(const AppContext& app, const ShellWindow& window) {
  auto folder = platform::app_data_folder(app);
  // Anything it cannot read (no data folder, no file, bad JSON, no "main" entry, a member missing)
  // answers true: the check only rejects geometry it can show to be wrong.
  if (!folder) return true;
  auto bytes = read_whole_file(platform::path_join(*folder, platform::WINDOW_STATE_FILE));
  // A zero byte is never JSON; nlohmann's parser would take it for the end of the text and
  // read what comes before it.
  if (!bytes || bytes->find('\0') != std::string::npos) return true;
  auto state = nlohmann::json::parse(*bytes, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return true;
  auto main = state.find(MAIN_WINDOW_LABEL);
  if (main == state.end()) return true;
  auto width = number_member(*main, "width");
  auto height = number_member(*main, "height");
  auto x = number_member(*main, "x");
  auto y = number_member(*main, "y");
  if (!width || !height || !x || !y) return true;
  // The saved size is divided by the scale factor (1 when unknown) before the logical minimum is
  // applied: a saved 1600 x 1000 at scale 2 is 800 x 500, under 900 x 600, so false.
  auto scale = platform::query_window_scale(window);
  double s = scale ? *scale : 1.0;
  if (*width / s < MAIN_WINDOW_MIN_WIDTH || *height / s < MAIN_WINDOW_MIN_HEIGHT) return false;
  auto monitors = platform::list_monitors(window);
  if (!monitors || monitors->empty()) return true;
  return point_on_any_monitor(*monitors, *x, *y);
}

bool point_on_any_monitor(const std::vector<platform::Monitor>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    double left = m.x, top = m.y;
    double right = left + static_cast<double>(m.width), bottom = top + static_cast<double>(m.height);
    // The rectangle is half-open: on a monitor at x 0 with width 1920, x 1919 is inside and x 1920
    // is not, so two side-by-side monitors never both contain a point.
    if (x >= left && y >= top && x < right && y < bottom) return true;
  }
  return false;
}

void centre_if_off_screen(const AppContext& app, const ShellWindow& window) {
  auto folder = platform::app_data_folder(app);
  if (!folder) return;
  auto bytes = read_whole_file(platform::path_join(*folder, platform::WINDOW_STATE_FILE));
  if (!bytes) return;
  // Read as the window-state facility reads it: the position its restore has applied.
  auto states = platform::read_window_state_file_text(*bytes);
  auto saved = states.find(MAIN_WINDOW_LABEL);
  if (saved == states.end()) return;
  auto monitors = platform::list_monitors(window);
  if (!monitors || monitors->empty()) return;
  if (point_on_any_monitor(*monitors, saved->second.x, saved->second.y)) return;
  auto info = platform::query_window_info(window);
  if (!info) return;
  // The primary monitor is used; when none is marked primary, the first is used, and the empty
  // check above ensures there is one.
  const platform::Monitor* main = &monitors->front();
  for (const auto& m : *monitors)
    if (m.primary) {
      main = &m;
      break;
    }
  // The window is offset by half the spare room, or by 0 when it is as large as the monitor or
  // larger; testing before subtracting keeps the unsigned difference from wrapping. A 1440-wide
  // window on a 2560-wide monitor at x 0 lands at x 560.
  auto centred = [](std::int32_t start, std::uint32_t room, std::uint32_t size) {
    return start + (size < room ? static_cast<std::int32_t>((room - size) / 2) : 0);
  };
  const std::int32_t x = centred(main->x, main->width, info->outer_width);
  const std::int32_t y = centred(main->y, main->height, info->outer_height);
  const std::string label = window.label();
  (void)platform::with_backend<void>(app, [label, x, y](platform::Backend& b) { return b.set_position(label, x, y); });
}

void start_offline_watchdog(const AppContext& app) {
  auto thread = platform::start_thread("qv-offline", 0, [app] { offline_watchdog(app); });
  // A thread that cannot start is fatal rather than ignored.
  if (!thread) platform::fatal_error(THREAD_SPAWN_FAILED);
}

}  // namespace qv::desktop
