/*
 * Runs an application's windows with no display: a mutex-guarded task queue and condition variable
 * make the UI loop, windows live in a table keyed by label with their state kept in plain records,
 * and one primary 1920 by 1080 monitor is made at construction. Test controls play the platform's
 * part, asking host_ about navigations, closes and page commands and recording what comes back.
 * run_loop (or run_until in tests) drains what post_to_ui queued; after run_loop returns, further
 * posts are refused. The window and menu calls are meant for the UI thread, and send_command
 * enforces this for commands and their replies.
 */
#include "platform/headless/headless_backend.h"

#include <algorithm>
#include <cmath>

#include "support/text.h"
#include "platform/runtime.h"

namespace qv::platform {

namespace {

// Rounds to the nearest whole pixel: 800 logical at scale 1.5 gives 1200, and 0.5 rounds away from
// zero.
std::uint32_t px(double logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(logical * scale));
}
}  // namespace

// The constructing thread counts as the UI thread until run_loop claims the thread that runs it.
HeadlessBackend::HeadlessBackend() : ui_thread_(std::this_thread::get_id()) {
  Monitor m;
  m.name = "headless-0";
  m.width = 1920;
  m.height = 1080;
  m.primary = true;
  monitors_.push_back(m);
}

HeadlessBackend::~HeadlessBackend() = default;

// ---- loop ----

bool HeadlessBackend::is_ui_thread() const {
  // Locked because run_loop may reassign ui_thread_ while another thread asks.
  std::lock_guard lk(m_);
  return std::this_thread::get_id() == ui_thread_;
}

// Gives false once run_loop has ended, and the task is then dropped. The notify wakes both
// run_loop's wait and run_until's.
bool HeadlessBackend::post_to_ui(std::function<void()> fn) {
  {
    std::lock_guard lk(m_);
    if (loop_gone_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

// Each task runs outside the lock, so it may post more, and those run in this same call; the count
// includes them. A task that always posts another keeps this call from returning.
std::size_t HeadlessBackend::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(m_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

// Even with a zero timeout the queue is drained and pred checked once. Between checks it sleeps
// until a post, 2 ms or the deadline, whichever comes first.
bool HeadlessBackend::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // pred() may turn true on another thread without a post: look again every few ms.
    std::unique_lock lk(m_);
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(2)), [&] { return !queue_.empty(); });
  }
}

// The calling thread becomes the UI thread before on_start runs. With a driver, that driver runs
// once, the tasks it left are drained, and the loop ends without waiting for quit_loop. Otherwise
// the loop waits, and after quit it still runs every task already queued before it stops.
// Afterwards loop_gone_ makes posts fail, and anything still queued is discarded; the result is
// the code of the last quit_loop.
int HeadlessBackend::run_loop(std::function<void()> on_start) {
  {
    std::lock_guard lk(m_);
    ui_thread_ = std::this_thread::get_id();
  }
  on_start();
  if (driver_) {
    // driver_ is cleared explicitly because a moved-from std::function is left in an unspecified
    // state; a later run_loop then takes the waiting branch.
    auto driver = std::move(driver_);
    driver_ = nullptr;
    driver();
    run_pending();
  } else {
    for (;;) {
      run_pending();
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
      if (quit_ && queue_.empty()) break;
    }
  }
  std::lock_guard lk(m_);
  loop_gone_ = true;
  queue_.clear();
  return exit_code_;
}

// Callable from any thread; a second call before the loop ends replaces the exit code.
void HeadlessBackend::quit_loop(int exit_code) {
  {
    std::lock_guard lk(m_);
    quit_ = true;
    exit_code_ = exit_code;
  }
  cv_.notify_all();
}

// ---- test controls ----

void HeadlessBackend::create_test_window(const std::string& label, const std::string& url) {
  // A failure here ends the process, so tests need not check the result.
  PageSettings page;
  page.url = url;
  auto r = create_window(label, WindowSettings{}, page);
  if (!r) fatal_error("create_test_window: " + r.error());
}

// An unknown label ends the process instead of returning an error.
HeadlessBackend::Window& HeadlessBackend::window(const std::string& label) {
  auto w = find(label);
  if (!w) fatal_error(w.error());
  return **w;
}

const HeadlessBackend::Window& HeadlessBackend::window(const std::string& label) const {
  auto w = find(label);
  if (!w) fatal_error(w.error());
  return **w;
}

void HeadlessBackend::set_page_url(const std::string& label, const std::string& url) {
  window(label).url = url;
}

void HeadlessBackend::load(const std::string& label, const std::string& url) {
  (void)navigate(label, url, true);
}

// The host may veto, and then nothing is recorded and false is returned. A sub-frame navigation is
// only put to the host. A main-frame one sets the url, adds it to loads and reports Started then
// Finished at once, so no load is ever seen in progress.
bool HeadlessBackend::navigate(const std::string& label, const std::string& url, bool main_frame) {
  if (host_ && !host_->on_navigation(label, NavigationRequest{url, main_frame})) return false;
  if (!main_frame) return true;
  auto w = find(label);
  if (!w) return false;
  (*w)->url = url;
  (*w)->loads.push_back(url);
  if (host_) {
    host_->on_page_load(label, PageLoadEvent{PageLoadKind::Started, url});
    host_->on_page_load(label, PageLoadEvent{PageLoadKind::Finished, url});
  }
  return true;
}

// The id is drawn under the lock. Each reply to it is appended rather than replacing the last, so
// replies_to can count repeated replies.
std::uint64_t HeadlessBackend::send_command(const std::string& label, const std::string& key,
                                            CommandPayload payload) {
  if (!is_ui_thread()) fatal_error("send_command must be called on the UI thread");
  std::uint64_t id;
  {
    std::lock_guard lk(m_);
    id = next_command_++;
  }
  IncomingCommand cmd;
  cmd.window_label = label;
  cmd.page_url = window(label).url;
  cmd.key = key;
  cmd.payload = std::move(payload);
  cmd.reply = [this, id](PageReply r) {
    if (!is_ui_thread()) fatal_error("a reply was delivered off the UI thread");
    std::lock_guard lk(m_);
    replies_[id].push_back(std::move(r));
  };
  host_->on_page_command(std::move(cmd));
  return id;
}

// Gives the first reply received; later ones are only counted.
std::optional<PageReply> HeadlessBackend::reply(std::uint64_t id) const {
  std::lock_guard lk(m_);
  auto it = replies_.find(id);
  if (it == replies_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

int HeadlessBackend::replies_to(std::uint64_t id) const {
  std::lock_guard lk(m_);
  auto it = replies_.find(id);
  return it == replies_.end() ? 0 : static_cast<int>(it->second.size());
}

// Without a host the window always closes. A closed window is destroyed, which reports Destroyed
// as well.
bool HeadlessBackend::request_close(const std::string& label) {
  WindowEventInfo ev;
  ev.kind = WindowEventKind::CloseRequested;
  bool close = host_ ? host_->on_window_event(label, ev) : true;
  if (close) (void)destroy_window(label);
  return close;
}

void HeadlessBackend::fire_window_event(const std::string& label, const WindowEventInfo& ev) {
  if (host_) (void)host_->on_window_event(label, ev);
}

void HeadlessBackend::fire_reopen(bool has_visible_windows) {
  if (host_) host_->on_reopen(has_visible_windows);
}

// ---- windows ----

Result<HeadlessBackend::Window*> HeadlessBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_error(format_text(WINDOW_NOT_FOUND, {label}));
  return &it->second;
}

Result<const HeadlessBackend::Window*> HeadlessBackend::find(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_error(format_text(WINDOW_NOT_FOUND, {label}));
  return &it->second;
}

// A failure armed in fail_next_create_ is used up by exactly one call. The scale comes from the
// first monitor, and inner and outer geometry are equal because there is no frame. Without both x
// and y the window is centred; for example, 800 by 600 at scale 1 on the 1920 by 1080 monitor at
// the origin gives 560, 240. The signed casts let a window larger than the monitor get a negative
// offset. A host veto of the first load leaves the window in place.
Result<void> HeadlessBackend::create_window(const std::string& label, const WindowSettings& ws,
                                            const PageSettings& page) {
  if (fail_next_create_) {
    std::string text = std::move(*fail_next_create_);
    fail_next_create_.reset();
    return make_error(text);
  }
  if (windows_.count(label)) return make_error(format_text(WINDOW_EXISTS, {label}));
  Window w;
  w.settings = ws;
  w.page = page;
  WindowInfo& i = w.info;
  const Monitor main = monitors_.empty() ? Monitor{} : monitors_.front();
  double scale = main.scale_factor;
  i.title = ws.title;
  i.visible = ws.visible;
  i.focused = ws.visible;
  i.decorated = ws.decorations;
  i.resizable = ws.resizable;
  i.maximizable = ws.maximizable;
  i.minimizable = ws.minimizable;
  i.closable = ws.closable;
  i.always_on_top = ws.always_on_top;
  i.scale_factor = scale;
  i.inner_width = i.outer_width = px(ws.width, scale);
  i.inner_height = i.outer_height = px(ws.height, scale);
  if (ws.x && ws.y) {
    i.outer_x = static_cast<std::int32_t>(std::lround(*ws.x * scale));
    i.outer_y = static_cast<std::int32_t>(std::lround(*ws.y * scale));
  } else {
    // Centred on the main display.
    i.outer_x = main.x + (static_cast<std::int32_t>(main.width) - static_cast<std::int32_t>(i.outer_width)) / 2;
    // Focus follows visibility: a window created hidden starts unfocused.
    i.outer_y = main.y + (static_cast<std::int32_t>(main.height) - static_cast<std::int32_t>(i.outer_height)) / 2;
  }
  i.inner_x = i.outer_x;
  i.inner_y = i.outer_y;
  windows_.emplace(label, std::move(w));
  load(label, page.url);
  return {};
}

bool HeadlessBackend::has_window(const std::string& label) const { return windows_.count(label) != 0; }

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// The window is erased before Destroyed is reported, so the host already finds it gone.
Result<void> HeadlessBackend::destroy_window(const std::string& label) {
  if (!windows_.erase(label)) return make_error(format_text(WINDOW_NOT_FOUND, {label}));
  WindowEventInfo ev;
  ev.kind = WindowEventKind::Destroyed;
  if (host_) (void)host_->on_window_event(label, ev);
  return {};
}

// Looks the window up, returns its lookup error, or runs body on it and returns success.
#define QV_WINDOW_OP(body)        \
  auto found = find(label);       \
  if (!found) return Error{found.error()}; \
  Window& w = **found;            \
  body;                           \
  return {};

Result<void> HeadlessBackend::show(const std::string& label) {
  QV_WINDOW_OP(w.info.visible = true; w.info.focused = true)
}
Result<void> HeadlessBackend::hide(const std::string& label) {
  QV_WINDOW_OP(w.info.visible = false; w.info.focused = false)
}
Result<void> HeadlessBackend::focus(const std::string& label) { QV_WINDOW_OP(w.info.focused = true) }
Result<void> HeadlessBackend::minimize(const std::string& label) {
  QV_WINDOW_OP(w.info.minimized = true; w.info.focused = false)
}
Result<void> HeadlessBackend::unminimize(const std::string& label) { QV_WINDOW_OP(w.info.minimized = false) }
Result<void> HeadlessBackend::set_maximized(const std::string& label, bool maximized) {
  QV_WINDOW_OP(w.info.maximized = maximized)
}
Result<void> HeadlessBackend::toggle_maximize(const std::string& label) {
  QV_WINDOW_OP(w.info.maximized = !w.info.maximized)
}
Result<void> HeadlessBackend::set_fullscreen(const std::string& label, bool fullscreen) {
  QV_WINDOW_OP(w.info.fullscreen = fullscreen)
}
Result<void> HeadlessBackend::set_decorations(const std::string& label, bool decorated) {
  QV_WINDOW_OP(w.info.decorated = decorated)
}
Result<void> HeadlessBackend::start_dragging(const std::string& label) { QV_WINDOW_OP(++w.drags) }
Result<void> HeadlessBackend::set_title(const std::string& label, const std::string& title) {
  QV_WINDOW_OP(w.info.title = title)
}
Result<void> HeadlessBackend::set_position(const std::string& label, std::int32_t x, std::int32_t y) {
  QV_WINDOW_OP(w.info.outer_x = w.info.inner_x = x; w.info.outer_y = w.info.inner_y = y)
}
Result<void> HeadlessBackend::set_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
  QV_WINDOW_OP(w.info.outer_width = w.info.inner_width = width;
               w.info.outer_height = w.info.inner_height = height)
}
Result<void> HeadlessBackend::load_url(const std::string& label, const std::string& url) {
  // Passes through load so the host can veto; a vetoed load still returns success.
  QV_WINDOW_OP((void)w; load(label, url))
}
Result<void> HeadlessBackend::run_script(const std::string& label, const std::string& script) {
  QV_WINDOW_OP(w.scripts.push_back(script))
}
Result<void> HeadlessBackend::set_zoom(const std::string& label, double factor) { QV_WINDOW_OP(w.zoom = factor) }

#undef QV_WINDOW_OP

// An unknown label is reported before a failure armed with fail_window_info.
Result<WindowInfo> HeadlessBackend::window_info(const std::string& label) const {
  auto w = find(label);
  if (!w) return Error{w.error()};
  if (std::find(failing_info_.begin(), failing_info_.end(), label) != failing_info_.end()) {
    return make_error("the window " + label + " does not answer");
  }
  return (*w)->info;
}

// Erasing first keeps at most one entry per label, so repeated arming cannot pile up.
void HeadlessBackend::fail_window_info(const std::string& label, bool fail) {
  std::erase(failing_info_, label);
  if (fail) failing_info_.push_back(label);
}

Result<std::vector<Monitor>> HeadlessBackend::monitors() const {
  if (fail_monitors_) return make_error(*fail_monitors_);
  return monitors_;
}

Result<void> HeadlessBackend::set_app_menu(AppMenu menu, MenuHandler handler) {
  app_menu_ = std::move(menu);
  menu_handler_ = std::move(handler);
  return {};
}

namespace {

// The enabled, choosable entry of that id among entries and their submenus.
const MenuEntry* find_choosable(const std::vector<MenuEntry>& entries, const std::string& id) {
  // Searches depth first and returns the first match in order. A disabled submenu hides its whole
  // subtree, and separators and submenus themselves are never returned.
  for (const auto& e : entries) {
    if (!e.enabled || e.kind == MenuEntry::Kind::Separator) continue;
    if (e.kind == MenuEntry::Kind::Submenu) {
      if (const MenuEntry* found = find_choosable(e.children, id)) return found;
      continue;
    }
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

// Standard items act on the window first (Hide hides every window), then the handler gets the id.
// The result is always true.
bool HeadlessBackend::choose_entry(const std::string& label, const MenuEntry& chosen, const MenuHandler& handler) {
  if (chosen.kind == MenuEntry::Kind::Standard) {
    switch (chosen.standard) {
      case StandardMenuItem::Minimize:
        (void)minimize(label);
        break;
      case StandardMenuItem::CloseWindow:
        (void)request_close(label);
        break;
      case StandardMenuItem::ToggleFullScreen:
        (void)set_fullscreen(label, !window(label).info.fullscreen);
        break;
      case StandardMenuItem::Hide:
        for (const auto& l : window_labels()) (void)hide(l);
        break;
      default:
        break;
    }
  }
  // The handler may install another menu: call a copy.
  MenuHandler copy = handler;
  if (copy) copy(chosen.id);
  return true;
}

// Only enabled submenus are searched, in order, and the first match wins. The entry is copied
// because the handler may replace app_menu_ and free it.
bool HeadlessBackend::choose_menu_item(const std::string& label, const std::string& id) {
  if (!app_menu_ || !has_window(label)) return false;
  const MenuEntry* chosen = nullptr;
  for (const auto& sub : app_menu_->submenus)
    if (sub.enabled && !chosen) chosen = find_choosable(sub.entries, id);
  if (!chosen) return false;
  MenuEntry entry = *chosen;
  return choose_entry(label, entry, menu_handler_);
}

Result<void> HeadlessBackend::popup_menu(const std::string& label, std::vector<MenuEntry> entries,
                                         std::optional<std::pair<double, double>> at, MenuHandler handler) {
  if (!has_window(label)) return make_error("no window " + label);
  popup_ = Popup{label, std::move(entries), at, std::move(handler)};
  return {};
}

// The popup is used up by any attempt, even one whose id matches nothing.
bool HeadlessBackend::choose_popup_item(const std::string& id) {
  if (!popup_) return false;
  Popup shown = std::move(*popup_);
  popup_.reset();
  const MenuEntry* chosen = find_choosable(shown.entries, id);
  if (!chosen) return false;
  return choose_entry(shown.label, *chosen, shown.handler);
}

// Always the origin.
Result<std::pair<double, double>> HeadlessBackend::cursor_position() const {
  return std::pair<double, double>(0.0, 0.0);
}

Result<void*> HeadlessBackend::native_window(const std::string& label) const {
  auto w = find(label);
  if (!w) return Error{w.error()};
  // The window's handle is the address of its record here, not a toolkit object.
  return const_cast<void*>(static_cast<const void*>(*w));
}

Result<std::string> HeadlessBackend::current_url(const std::string& label) const {
  auto w = find(label);
  if (!w) return Error{w.error()};
  return (*w)->url;
}

}  // namespace qv::platform
