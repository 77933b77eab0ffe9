/*
 * Handles the main window's events and the deep-link payloads. A close request is vetoed and the
 * window hidden, so it can still be found by MAIN_WINDOW_LABEL for later links and relaunches. A
 * resize compares the window's full-screen state with the flag kept in MainWindowEventState, which
 * the registered handler shares through a shared_ptr, and rewrites --titlebar only when that state
 * changes. A deep-link payload is turned into URLs, each URL into a path on the web application's
 * origin, and each path into a location assignment run in the page.
 */
#include "desktop/window_events.h"

#include <vector>

#include "config/settings.h"
#include "desktop/main_window.h"
#include "desktop/pages.h"
#include "platform/runtime.h"
#include "support/json.h"

namespace qv::desktop {

namespace {

constexpr std::string_view TITLE_BAR_SCRIPT = "document.documentElement.style.setProperty('--titlebar','{}')";
constexpr std::string_view FULL_SCREEN_OFFSET = "0px";
constexpr std::string_view DEEP_LINK_SCRIPT = "location.href='{}'";
constexpr const char* VETO_FAILED = "the main window's close request was no longer waiting for its answer";

// No quote or backslash is among the allowed characters, so a target cannot end the single-quoted
// string of DEEP_LINK_SCRIPT that it is placed in.
bool safe_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         DEEP_LINK_SAFE_CHARS.find(c) != std::string_view::npos;
}

}  // namespace

void handle_main_window_event(MainWindowEventState& state, const platform::WindowEvent& event) {
  switch (event.kind()) {
    case platform::WindowEventKind::CloseRequested: {
      auto vetoed = platform::veto_window_close(event.close);
      if (!vetoed) platform::fatal_error(VETO_FAILED);
      platform::hide_window(state.window);
      return;
    }
    case platform::WindowEventKind::Resized: {
      // A failed query counts as windowed. The exchange stores the new state and returns the old
      // one, so only a change runs the script: a first resize while windowed finds false before
      // and false now, and returns.
      auto fullscreen = platform::query_window_fullscreen(state.window);
      bool now = fullscreen ? *fullscreen : false;
      bool before = state.was_fullscreen.exchange(now);
      if (before == now) return;
      // Leaving full screen gives back the value every page loads with on this platform.
      std::string_view value = now ? FULL_SCREEN_OFFSET : WINDOWED_TITLE_BAR;
      (void)platform::run_page_script(state.window, format_text(TITLE_BAR_SCRIPT, {value}));
      return;
    }
    default:
      return;
  }
}

platform::WindowEventHandler main_window_event_entry(std::shared_ptr<MainWindowEventState> state) {
  return [state = std::move(state)](const ShellWindow&, const platform::WindowEvent& event) {
    handle_main_window_event(*state, event);
  };
}

std::optional<std::string> deep_link_target(const Url& url) {
  std::string target;
  if (url.record.host && !url.record.host->text.empty()) target = "/" + url.record.host->text;
  target += url.pathname();
  if (url.record.query) target += "?" + *url.record.query;
  if (target.empty() || target.front() != '/') return std::nullopt;
  for (char c : target)
    if (!safe_target_char(c)) return std::nullopt;
  return target;
}

void open_deep_links(const AppContext& app, const std::string& payload) {
  auto texts = json::read_text(payload, json::array_reader(json::string_reader()));
  if (!texts) return;
  std::vector<Url> urls;
  for (const auto& text : *texts) {
    auto url = parse_url(text);
    // One unreadable link drops the whole payload, before the window is shown.
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  auto window = platform::find_window(app, MAIN_WINDOW_LABEL);
  if (!window) return;
  platform::show_window(*window);
  platform::focus_window(*window);
  for (const auto& url : urls) {
    auto target = deep_link_target(url);
    // A link with no target is skipped, and the other links still run.
    if (!target) continue;
    std::string script = format_text(DEEP_LINK_SCRIPT, {std::string(config::APP_URL) + *target});
    (void)platform::run_page_script(*window, script);
  }
}

platform::AppEventHandler deep_link_entry(AppContext app) {
  return [app = std::move(app)](const std::string& payload) { open_deep_links(app, payload); };
}

}  // namespace qv::desktop
