/*
 * Builds and runs the application core. build_app gathers facilities in a fixed order: the
 * platform's built-ins, then the tray, then the caller's facilities, refusing a name already
 * present. It then collects the page scripts, registers the path service and runs each facility's
 * init, and the App it returns holds an AppContext over a shared AppCore. run_event_loop runs the
 * backend loop, whose start runs the set-up hook and delivers Ready; when the loop ends it
 * delivers Exit and shuts the core down. The backend calls the core's on_* methods as its host,
 * and services live in a map guarded by services_mutex.
 */
#include "platform/app.h"
#include "platform/resources.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/app_core.h"
#include "platform/builtin_commands.h"
#include "platform/events.h"
#include "platform/tray.h"
#include "platform/page_scripts.h"
#include "platform/paths.h"
#include "platform/runtime.h"

namespace qv::platform {

namespace detail {

std::uint64_t next_global_id() {
  // Ids start at 1, and the atomic fetch_add gives each caller a distinct value on any thread.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

AppCore::AppCore(std::shared_ptr<Backend> b, AppSettings s)
    : backend(std::move(b)), settings(std::move(s)) {}

Plugin* AppCore::find_plugin(const std::string& name) const {
  // A linear search in registration order; the first facility with that name wins.
  for (const auto& [n, p] : plugins)
    if (n == name) return p.get();
  return nullptr;
}

bool AppCore::run_on_ui(std::function<void()> fn) {
  // Already on the UI thread, fn runs inline and the result is true; otherwise the result is
  // whatever post_to_ui reports.
  if (backend->is_ui_thread()) {
    fn();
    return true;
  }
  // The posted closure holds a shared pointer to the core, so the core outlives the queued call.
  return backend->post_to_ui([fn = std::move(fn), keep = shared_from_this()]() { fn(); });
}

void AppCore::deliver_run_event(const RunEvent& ev) {
  AppContext ctx = context();
  for (const auto& [name, plugin] : plugins) plugin->on_run_event(ctx, ev);
  if (run_callback) run_callback(ctx, ev);
}

void AppCore::drop_documents(const std::string& label, std::uint64_t keep_document) {
  AppContext ctx = context();
  drop_window_listeners(ctx, label, keep_document);
  // The resource table is optional; without one, only the listeners are dropped.
  if (auto table = ctx.try_service<ResourceTable>()) table->drop_window(label, keep_document);
}

void AppCore::shutdown() {
  // Facilities and hooks go before the services they may use; the services are cleared under their
  // mutex because find_service can run on other threads.
  plugins.clear();
  page_handler = nullptr;
  setup = nullptr;
  admission = nullptr;
  run_callback = nullptr;
  windows.clear();
  // The listeners go with the services.
  std::lock_guard lk(services_mutex);
  services.clear();
}

void AppCore::on_page_command(IncomingCommand cmd) {
  AppContext ctx = context();
  CommandRequest req;
  req.key = std::move(cmd.key);
  req.payload = std::move(cmd.payload);
  req.window_label = std::move(cmd.window_label);
  req.page_url = std::move(cmd.page_url);
  req.document = cmd.document;
  // The backend's raw reply is wrapped together with the context, so handlers answer through
  // ReplyHandle.
  req.reply = ReplyHandle(ctx, std::move(cmd.reply));
  req.app = ctx;
  handle_page_command(ctx, std::move(req));
}

std::optional<std::string> AppCore::refuse_page_command(const std::string& label, const std::string& key,
                                                        const std::string& page_url) {
  return qv::platform::refuse_page_command(context(), key, label, page_url);
}

bool AppCore::on_navigation(const std::string& label, const NavigationRequest& nav) {
  auto it = windows.find(label);
  // A window without a record or without a navigation callback lets every navigation through.
  if (it == windows.end() || !it->second.on_navigation) return true;
  return it->second.on_navigation(nav);
}

void AppCore::on_page_load(const std::string& label, const PageLoadEvent& ev) {
  if (ev.kind == PageLoadKind::Started) {
    // The old document's callbacks are gone; so are the listeners that named them. A backend
    // that does not know the new document yet names it later (on_document_changed).
    drop_documents(label, ev.document);
  }
  auto it = windows.find(label);
  if (it != windows.end() && it->second.on_page_load) it->second.on_page_load(ev);
}

void AppCore::on_document_changed(const std::string& label, std::uint64_t document) {
  drop_documents(label, document);
}

bool AppCore::on_window_event(const std::string& label, const WindowEventInfo& info) {
  ShellWindow win(context(), label);
  // The state is shared with the CloseRequest that handlers receive, so a veto made there shows in
  // the return value.
  auto state = std::make_shared<CloseRequestState>();
  WindowEvent ev;
  ev.info = info;
  if (info.kind == WindowEventKind::CloseRequested) ev.close = CloseRequest(state);
  for (const auto& [name, plugin] : plugins) plugin->on_window_event(win, ev);
  auto it = windows.find(label);
  if (it != windows.end()) {
    // Copy: a handler may add another handler meanwhile.
    auto handlers = it->second.handlers;
    for (const auto& [id, h] : handlers) h(win, ev);
  }
  state->waiting = false;
  if (info.kind == WindowEventKind::Destroyed) {
    // The window's record goes, then every document of the label is dropped, with 0 passed as the
    // document to keep.
    windows.erase(label);
    drop_documents(label, 0);
    // The application ends with its last window.
    if (backend->window_labels().empty() && !exiting.exchange(true)) backend->quit_loop(0);
  }
  return !state->vetoed;
}

void AppCore::on_reopen(bool has_visible_windows) {
  deliver_run_event(RunEvent::reopen(has_visible_windows));
}

// The same exit run event as a quit, once: the loop cannot run on without its display.
void AppCore::on_display_lost() {
  // Setting exiting stops a later last-window close from quitting the loop again. exit_delivered
  // is shared with run_event_loop and run_exit_cleanup, so Exit goes out only from whichever of
  // them checks and sets it first.
  exiting = true;
  if (!std::exchange(exit_delivered, true)) deliver_run_event(RunEvent::exit());
}

// The facilities hear of it as a run event (the notifications facility tells the user).
void AppCore::on_download_saved(const std::string& file) { deliver_run_event(RunEvent::download_saved(file)); }

}  // namespace detail

// ---- AppContext ----

detail::AppCore& AppContext::core() const {
  // Using a default-constructed context is a fatal error rather than a null dereference.
  if (!core_) fatal_error("an empty AppContext was used");
  return *core_;
}

std::shared_ptr<void> AppContext::find_service(std::type_index kind) const {
  auto& c = core();
  std::lock_guard lk(c.services_mutex);
  auto it = c.services.find(kind);
  return it == c.services.end() ? nullptr : it->second;
}

std::shared_ptr<void> AppContext::find_service_or_die(std::type_index kind) const {
  auto s = find_service(kind);
  if (!s) {
    int status = 0;
    // The type's name is demangled for a readable message; if that fails, the raw name is shown
    // instead.
    char* name = abi::__cxa_demangle(kind.name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : kind.name();
    std::free(name);
    fatal_error("the service " + text + " was never registered with the application");
  }
  return s;
}

void AppContext::put_service(std::type_index kind, std::shared_ptr<void> value) const {
  auto& c = core();
  std::lock_guard lk(c.services_mutex);
  // Registering a type again replaces the earlier service.
  c.services[kind] = std::move(value);
}

namespace detail {
Backend& backend_of(const AppContext& ctx) { return *ctx.core().backend; }
}  // namespace detail

// ---- builder ----

AppBuilder& AppBuilder::register_plugin(std::shared_ptr<Plugin> plugin) {
  // The name is read before the pointer is moved into the other overload.
  std::string name = plugin->name();
  return register_plugin(name, std::move(plugin));
}

AppBuilder& AppBuilder::register_plugin(const std::string& name, std::shared_ptr<Plugin> plugin) {
  plugins_.emplace_back(name, std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::set_page_command_handler(PageCommandHandler handler) {
  page_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::set_setup_hook(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::set_admission(AdmissionFn admission) {
  admission_ = std::move(admission);
  return *this;
}

AppBuilder& AppBuilder::add_page_script(std::string script) {
  page_scripts_.push_back(std::move(script));
  return *this;
}

Result<App> build_app(std::shared_ptr<Backend> backend, AppBuilder builder, AppSettings settings) {
  // Without an admission function nothing is built at all.
  if (!builder.admission_) return make_error(NO_ADMISSION);
  auto core = std::make_shared<detail::AppCore>(std::move(backend), std::move(settings));
  core->admission = std::move(builder.admission_);
  core->page_handler = std::move(builder.page_handler_);
  core->setup = std::move(builder.setup_);

  // Built-ins are added unchecked; only the caller's facilities are checked, against everything
  // added before them, tray included.
  for (auto& p : make_builtin_plugins()) {
    std::string name = p->name();
    core->plugins.emplace_back(std::move(name), std::move(p));
  }
  core->plugins.emplace_back(TRAY_COMPONENT, make_tray_plugin());
  for (auto& [name, plugin] : builder.plugins_) {
    if (core->find_plugin(name)) return make_error(format_text(DUPLICATE_PLUGIN, {name}));
    core->plugins.emplace_back(name, std::move(plugin));
  }

  // Script order: the core interface, each facility's script in facility order, the settings'
  // scripts, then the builder's.
  if (core->settings.global_page_interface) {
    std::string_view iface = core_page_script();
    if (!iface.empty()) core->page_scripts.emplace_back(iface);
  }
  for (const auto& [name, plugin] : core->plugins) {
    std::string s = plugin->page_script();
    if (!s.empty()) core->page_scripts.push_back(std::move(s));
  }
  for (const auto& s : core->settings.page_scripts) core->page_scripts.push_back(s);
  for (auto& s : builder.page_scripts_) core->page_scripts.push_back(std::move(s));

  core->backend->set_host(core.get());
  AppContext ctx = core->context();
  // The path service is registered before any init, so facilities can look it up there.
  ctx.manage(std::make_shared<PathService>(core->settings.bundle_identifier));
  for (const auto& [name, plugin] : core->plugins) {
    auto r = plugin->init(ctx);
    // The first init that fails stops the build, and later facilities are never initialised;
    // shutdown drops everything registered so far.
    if (!r) {
      core->shutdown();
      return Error{r.error()};
    }
  }
  App app;
  app.ctx_ = ctx;
  return app;
}

int run_event_loop(App app, RunEventCallback callback) {
  // The core is taken out of the App and its context emptied, so only this frame and the loop's
  // closure keep the core alive.
  std::shared_ptr<detail::AppCore> core = app.ctx_.core_ptr();
  if (!core) fatal_error("run_event_loop: the app was not built");
  app.ctx_ = AppContext();
  core->run_callback = std::move(callback);
  int code = core->backend->run_loop([core] {
    // The hook is moved out and cleared before it runs, so a second start of the callback cannot
    // run it again.
    if (core->setup) {
      SetupHook hook = std::move(core->setup);
      core->setup = nullptr;
      auto r = hook(core->context());
      if (!r) {
        std::string inner = format_text(SETUP_HOOK_ERROR, {r.error()});
        std::fprintf(stderr, "%s\n", format_text(SETUP_FAILED, {inner}).c_str());
        // _Exit runs no destructors and flushes nothing, so standard error is flushed by hand
        // first.
        std::fflush(stderr);
        std::_Exit(FATAL_EXIT_STATUS);
      }
    }
    core->deliver_run_event(RunEvent::ready());
  });
  // After the loop: exiting is set, Exit is delivered unless another path already did so, and the
  // core is torn down.
  core->exiting = true;
  if (!std::exchange(core->exit_delivered, true)) core->deliver_run_event(RunEvent::exit());
  core->shutdown();
  return code;
}

void run_exit_cleanup(const AppContext& ctx) {
  std::shared_ptr<detail::AppCore> core = ctx.core_ptr();
  if (!core) fatal_error("run_exit_cleanup: an empty AppContext was used");
  (void)with_backend<void>(ctx, [core](Backend&) -> Result<void> {
    core->exiting = true;
    if (!std::exchange(core->exit_delivered, true)) core->deliver_run_event(RunEvent::exit());
    return {};
  });
}

void exit_app(const AppContext& ctx, int exit_code) {
  auto& core = ctx.core();
  core.exiting = true;
  // The backend pointer is copied into the closure, so the quit can still run after the call
  // returns; run_on_ui runs it inline when already on the UI thread.
  auto backend = core.backend;
  core.run_on_ui([backend, exit_code] { backend->quit_loop(exit_code); });
}

const AppSettings& app_settings(const AppContext& ctx) { return ctx.core().settings; }

}  // namespace qv::platform
