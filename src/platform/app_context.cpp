/*
 * Free functions that carry window and page work from ShellWindow and AppContext handles to the
 * backend on the UI thread. Queries go through with_backend and wait for the UI thread's answer,
 * while show, hide, zoom and similar calls go through AppCore::run_on_ui and ignore both the
 * backend's result and a failed post. Window creation records the page hooks in core.windows
 * before the backend builds the window, then tells each plugin. Event handlers are appended to the
 * same per-window entry on the UI thread.
 */
#include "platform/app_context.h"

#include <fstream>
#include <iterator>

#include "platform/app_core.h"
#include "support/text.h"

namespace qv::platform {

namespace {


// Fire-and-forget: act at once on the UI thread, else post; errors are dropped.
void on_ui(const ShellWindow& w, std::function<void(Backend&, const std::string&)> fn) {
  auto& core = w.app().core();
  // A copy of the shared pointer, so the backend stays alive while the posted call waits in the
  // queue.
  auto backend = core.backend;
  // The label is copied because the handle may be gone by the time the posted call runs;
  // run_on_ui's false return is not checked.
  core.run_on_ui([backend, fn = std::move(fn), label = w.label()] { fn(*backend, label); });
}

template <class T>
Result<T> query(const ShellWindow& w, std::function<Result<T>(Backend&, const std::string&)> fn) {
  // Binds the window's label so a two-argument backend call fits with_backend's one-argument form.
  return with_backend<T>(w.app(), [fn = std::move(fn), label = w.label()](Backend& b) {
    return fn(b, label);
  });
}

}  // namespace

std::optional<ShellWindow> find_window(const AppContext& ctx, const std::string& label) {
  auto r = with_backend<bool>(ctx, [&label](Backend& b) -> Result<bool> { return b.has_window(label); });
  // A failed query, such as a gone UI loop, is reported the same as a missing window.
  if (!r.ok() || !r.value()) return std::nullopt;
  return ShellWindow(ctx, label);
}

std::vector<std::string> window_labels(const AppContext& ctx) {
  auto r = with_backend<std::vector<std::string>>(
      ctx, [](Backend& b) -> Result<std::vector<std::string>> { return b.window_labels(); });
  // An error gives an empty list, which looks the same as having no windows.
  return r.ok() ? std::move(r).value() : std::vector<std::string>{};
}

Result<ShellWindow> create_window_with_page(const AppContext& ctx, const std::string& label,
                                            const std::string& url, const WindowSettings& window,
                                            PageOptions page) {
  // The check and the creation run as one UI-thread step, so two callers with the same label
  // cannot both pass the check.
  auto made = with_backend<bool>(ctx, [&](Backend& b) -> Result<bool> {
    auto& core = ctx.core();
    // A hooks entry still present in core.windows also blocks the label, even when the backend has
    // no such window.
    if (b.has_window(label) || core.windows.count(label))
      return make_error(format_text(WINDOW_EXISTS, {label}));
    // The hooks are in place before the first load starts.
    auto& hooks = core.windows[label];
    hooks.on_navigation = std::move(page.on_navigation);
    hooks.on_page_load = std::move(page.on_page_load);
    PageSettings ps;
    ps.url = url;
    ps.init_scripts = core.page_scripts;
    // The core's scripts come first and the page's own follow, so with two core scripts and one
    // page script the page's script runs third.
    ps.init_scripts.insert(ps.init_scripts.end(), page.init_scripts.begin(), page.init_scripts.end());
    ps.background = page.background;
    ps.native_drag_drop = page.native_drag_drop;
    ps.allow_data_url_navigation = page.allow_data_url_navigation;
    ps.data_page_drag_strip = page.data_page_drag_strip;
    auto r = b.create_window(label, window, ps);
    if (!r) {
      // The hooks entry is removed so that a later attempt with this label can pass the check.
      core.windows.erase(label);
      return Error{r.error()};
    }
    ShellWindow win(ctx, label);
    // Plugins are told in the order they were registered, still inside the UI-thread step.
    for (const auto& [name, plugin] : core.plugins) plugin->on_window_created(win);
    return true;
  });
  if (!made) return Error{made.error()};
  return ShellWindow(ctx, label);
}

void show_window(const ShellWindow& w) {
  on_ui(w, [](Backend& b, const std::string& l) { (void)b.show(l); });
}
void hide_window(const ShellWindow& w) {
  on_ui(w, [](Backend& b, const std::string& l) { (void)b.hide(l); });
}
void unminimize_window(const ShellWindow& w) {
  on_ui(w, [](Backend& b, const std::string& l) { (void)b.unminimize(l); });
}
void focus_window(const ShellWindow& w) {
  on_ui(w, [](Backend& b, const std::string& l) {
    auto info = b.window_info(l);
    // If the info query fails, nothing is focused.
    if (info.ok() && info->visible && !info->minimized) (void)b.focus(l);
  });
}
void set_page_zoom(const ShellWindow& w, double factor) {
  on_ui(w, [factor](Backend& b, const std::string& l) { (void)b.set_zoom(l, factor); });
}

Result<void> run_page_script(const ShellWindow& w, const std::string& script) {
  auto& core = w.app().core();
  auto backend = core.backend;
  bool queued = core.run_on_ui([backend, label = w.label(), script] {
    (void)backend->run_script(label, script);
  });
  // Only the posting can fail here; the script's own result is dropped on the UI thread.
  if (!queued) return make_error(UI_LOOP_GONE);
  return {};
}

Result<void> load_page_url(const ShellWindow& w, const std::string& url) {
  return query<void>(w, [url](Backend& b, const std::string& l) { return b.load_url(l, url); });
}

Result<std::string> page_current_url(const ShellWindow& w) {
  return query<std::string>(w, [](Backend& b, const std::string& l) { return b.current_url(l); });
}

Result<WindowInfo> query_window_info(const ShellWindow& w) {
  return query<WindowInfo>(w, [](Backend& b, const std::string& l) { return b.window_info(l); });
}

Result<bool> query_window_fullscreen(const ShellWindow& w) {
  // Each derived query makes a full window_info round trip to the UI thread.
  auto info = query_window_info(w);
  if (!info) return Error{info.error()};
  return info->fullscreen;
}

Result<double> query_window_scale(const ShellWindow& w) {
  auto info = query_window_info(w);
  if (!info) return Error{info.error()};
  return info->scale_factor;
}

Result<std::vector<Monitor>> list_monitors(const ShellWindow& w) {
  return query<std::vector<Monitor>>(w, [](Backend& b, const std::string&) { return b.monitors(); });
}

Result<void*> native_window_view(const ShellWindow& w) {
  return query<void*>(w, [](Backend& b, const std::string& l) { return b.native_window(l); });
}

Result<void> veto_window_close(const CloseRequest& req) {
  // Fails when there is no state or the request has already been answered.
  if (!req.s_ || !req.s_->waiting) return make_error("the close request is no longer waiting for an answer");
  req.s_->vetoed = true;
  return {};
}

std::uint64_t add_window_event_handler(const ShellWindow& w, WindowEventHandler handler) {
  std::uint64_t id = detail::next_global_id();
  auto& core = w.app().core();
  // Keeps the core alive until the posted registration runs.
  auto keep = w.app().core_ptr();
  core.run_on_ui([keep, id, label = w.label(), handler = std::move(handler)]() mutable {
    // operator[] creates an entry for a label that has no window yet. The id is returned before
    // this step may have run.
    keep->windows[label].handlers.emplace_back(id, std::move(handler));
  });
  return id;
}

std::vector<std::string> program_arguments() {
  // The kernel's copy of argv: NUL-separated, exactly as the program was started.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    // Each NUL ends an argument, so empty arguments are kept: "a\0\0b\0" gives "a", "", "b".
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Keeps a final argument that has no terminating NUL; an unreadable file gives an empty list.
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

}  // namespace qv::platform
