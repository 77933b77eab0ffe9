#pragma once
// Handles to the running application and to its windows. Both are cheap copyable values that
// any thread may hold; copy one into every thread, task and handler that later touches windows,
// pages or events.
//
// UI-thread rule for every window and page operation below: called on the UI thread it acts at
// once; from another thread it is posted to the UI thread. Queries (functions returning a value)
// then wait for the UI thread's answer, with no time limit; fire-and-forget operations (the
// void ones) do not wait and drop their errors.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/backend.h"
#include "support/result.h"

namespace qv::platform {

namespace detail {
class AppCore;
}

class ShellWindow;

// The handle to the running application.
class AppContext {
 public:
  AppContext() = default;  // an empty handle; valid() is false
  explicit AppContext(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }

  // The shared object registered for kind T (see App::manage / AppContext::manage).
  // A missing one is a programming error: a clear message on standard error, then abort.
  template <class T>
  std::shared_ptr<T> service() const {
    return std::static_pointer_cast<T>(find_service_or_die(typeid(T)));
  }
  // Same, but gives nullptr when T was never registered.
  template <class T>
  std::shared_ptr<T> try_service() const {
    return std::static_pointer_cast<T>(find_service(typeid(T)));
  }
  // Registers (or replaces) the shared object of kind T; facilities call this from init().
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    put_service(typeid(T), std::move(value));
  }

  detail::AppCore& core() const;  // internal; aborts on an empty handle
  const std::shared_ptr<detail::AppCore>& core_ptr() const { return core_; }

 private:
  std::shared_ptr<void> find_service(std::type_index kind) const;
  std::shared_ptr<void> find_service_or_die(std::type_index kind) const;
  void put_service(std::type_index kind, std::shared_ptr<void> value) const;
  std::shared_ptr<detail::AppCore> core_;
};

// The same lookup as AppContext::service<T>(), as a free function.
template <class T>
std::shared_ptr<T> lookup_app_service(const AppContext& ctx) {
  return ctx.service<T>();
}

// One window together with its page, addressed by its label.
class ShellWindow {
 public:
  ShellWindow() = default;
  ShellWindow(AppContext ctx, std::string label) : ctx_(std::move(ctx)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  const AppContext& app() const { return ctx_; }

 private:
  AppContext ctx_;
  std::string label_;
};

// The window with that label, or nothing.
std::optional<ShellWindow> find_window(const AppContext& ctx, const std::string& label);
// Labels of all windows.
std::vector<std::string> window_labels(const AppContext& ctx);

// Hooks of a page; all run on the UI thread.
using NavigationHook = std::function<bool(const NavigationRequest&)>;  // true = allow
using PageLoadHook = std::function<void(const PageLoadEvent&)>;

struct PageOptions {
  std::vector<std::string> init_scripts;  // after the global page interface and facility scripts
  std::optional<Rgba> background;
  bool native_drag_drop = false;
  bool allow_data_url_navigation = false;  // see PageSettings
  int data_page_drag_strip = 0;            // see PageSettings
  NavigationHook on_navigation;  // none = allow everything
  PageLoadHook on_page_load;
};

// Builds the window and its page (on the UI thread; from another thread it is posted and
// waited for). The page gets the global page interface, the facilities' page scripts and then
// page.init_scripts, in the main frame at every document start.
Result<ShellWindow> create_window_with_page(const AppContext& ctx, const std::string& label,
                                            const std::string& url, const WindowSettings& window,
                                            PageOptions page);

// ---- fire-and-forget window operations ----
void show_window(const ShellWindow& w);      // visible and key
void hide_window(const ShellWindow& w);
void unminimize_window(const ShellWindow& w);
// Brings the window to the front and activates the application, but only when the window is
// visible and not minimized; otherwise does nothing.
void focus_window(const ShellWindow& w);
void set_page_zoom(const ShellWindow& w, double factor);  // 1.0 = 100 %

// ---- page ----
// Queues a script for evaluation in the page. Fails only when the UI loop is gone.
Result<void> run_page_script(const ShellWindow& w, const std::string& script);
Result<void> load_page_url(const ShellWindow& w, const std::string& url);
Result<std::string> page_current_url(const ShellWindow& w);

// ---- queries (wait for the UI thread) ----
Result<bool> query_window_fullscreen(const ShellWindow& w);
Result<double> query_window_scale(const ShellWindow& w);
Result<WindowInfo> query_window_info(const ShellWindow& w);
Result<std::vector<Monitor>> list_monitors(const ShellWindow& w);
// The native view a dialog attaches to (GtkWindow* on the GTK backend).
Result<void*> native_window_view(const ShellWindow& w);

// ---- general window calls (window-state facility, window commands) ----
// Runs fn(backend) on the UI thread and gives its answer (waits when called elsewhere).
// Gives an error when the UI loop is gone.
template <class T>
Result<T> with_backend(const AppContext& ctx, std::function<Result<T>(Backend&)> fn);

// ---- window events ----
// A close request waiting for its answer. veto_window_close() keeps the window open.
class CloseRequest {
 public:
  CloseRequest() = default;
  explicit CloseRequest(std::shared_ptr<struct CloseRequestState> s) : s_(std::move(s)) {}
  bool valid() const { return s_ != nullptr; }

 private:
  friend Result<void> veto_window_close(const CloseRequest& req);
  std::shared_ptr<struct CloseRequestState> s_;
};

// Answers the close request so that the window stays open. Fails when the window shell no
// longer waits for the answer (the request was kept past the handler's return).
Result<void> veto_window_close(const CloseRequest& req);

struct WindowEvent {
  WindowEventInfo info;
  CloseRequest close;  // valid only for WindowEventKind::CloseRequested
  WindowEventKind kind() const { return info.kind; }
};

using WindowEventHandler = std::function<void(const ShellWindow&, const WindowEvent&)>;
// Registers a handler that receives every event of that window on the UI thread for the rest
// of the process. Gives the handler's id (drawn from a process-wide counter).
std::uint64_t add_window_event_handler(const ShellWindow& w, WindowEventHandler handler);

// The process's arguments, in order, the first being the program path as started.
std::vector<std::string> program_arguments();

}  // namespace qv::platform

#include "platform/app_context_impl.h"
