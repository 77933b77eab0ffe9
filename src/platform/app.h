#pragma once
// Building and running the application: facilities (plugins) registered under their component
// names, the page-command handler, the set-up hook, the admission function; then the UI event
// loop with its run events.
//
//   AppBuilder b;
//   b.register_plugin(std::make_shared<MyFacility>());
//   b.set_admission(policy_fn);            // required: build_app fails without one
//   b.set_page_command_handler(dispatch);
//   b.set_setup_hook(setup_app);
//   auto app = build_app(make_gtk_backend(), std::move(b), settings);
//   if (!app) fatal(...);
//   run_event_loop(std::move(*app), handle_run_event);   // never returns on the real backend
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_context.h"
#include "platform/backend.h"
#include "platform/bridge.h"
#include "support/result.h"

namespace qv::platform {

// A run event of the UI loop.
struct RunEvent {
  // DownloadSaved: a page's download was saved whole, to `file`.
  enum class Kind { Ready, Exit, Reopen, DownloadSaved };
  Kind kind = Kind::Ready;
  bool has_visible_windows = false;  // Reopen only
  std::string file;                  // DownloadSaved only
  static RunEvent ready() { return {Kind::Ready, false, {}}; }
  static RunEvent exit() { return {Kind::Exit, false, {}}; }
  static RunEvent reopen(bool has_visible) { return {Kind::Reopen, has_visible, {}}; }
  static RunEvent download_saved(std::string file) { return {Kind::DownloadSaved, false, std::move(file)}; }
};

// A facility registered with the builder. All hooks run on the UI thread except init(),
// which runs in build_app on the building thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The component name: commands "plugin:<name>|<command>" come to handle_command().
  virtual std::string name() const = 0;
  // Script put into every page (main frame, document start) after the global page interface;
  // empty = none.
  virtual std::string page_script() const { return {}; }
  // Called once while the app is built, in registration order; register services here
  // (ctx.manage<T>(...)). An error makes build_app fail with that text.
  virtual Result<void> init(const AppContext&) { return {}; }
  // A command for this component, already admitted. True = handled (answered now or later
  // through req.reply, possibly after moving req into a task); false = unknown command.
  virtual bool handle_command(CommandRequest&) { return false; }
  virtual void on_run_event(const AppContext&, const RunEvent&) {}
  // A window was just created (before any of its events).
  virtual void on_window_created(const ShellWindow&) {}
  // Every window event, before the window's own handlers.
  virtual void on_window_event(const ShellWindow&, const WindowEvent&) {}
};

// The compiled identity the platform needs. The configuration module fills it from its
// embedded context.
struct AppSettings {
  std::string bundle_identifier;  // e.g. "com.example.app"; names the data folder
  std::string product_name;       // "plugin:app|name"
  std::string version;            // "plugin:app|version"
  // Whether pages get the global page interface (window.__SHELL__).
  bool global_page_interface = true;
  // Extra scripts put into every page after the facilities' scripts.
  std::vector<std::string> page_scripts;
};

using SetupHook = std::function<Result<void>(AppContext)>;
using RunEventCallback = std::function<void(const AppContext&, const RunEvent&)>;

class AppBuilder {
 public:
  // Adds a facility under its component name (plugin->name()), in call order.
  AppBuilder& register_plugin(std::shared_ptr<Plugin> plugin);
  // Same, under an explicit name (which must equal plugin->name() for command routing to be
  // unsurprising; the given name wins).
  AppBuilder& register_plugin(const std::string& name, std::shared_ptr<Plugin> plugin);
  AppBuilder& set_page_command_handler(PageCommandHandler handler);
  // Runs once on the UI thread when the loop starts, before any other event. An error ends
  // the process with "Failed to setup app: error encountered during setup hook: <text>".
  AppBuilder& set_setup_hook(SetupHook hook);
  AppBuilder& set_admission(AdmissionFn admission);
  // A script put into every page (after the facilities' scripts).
  AppBuilder& add_page_script(std::string script);

 private:
  friend Result<class App> build_app(std::shared_ptr<Backend>, AppBuilder, AppSettings);
  std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> plugins_;
  PageCommandHandler page_handler_;
  SetupHook setup_;
  AdmissionFn admission_;
  std::vector<std::string> page_scripts_;
};

inline constexpr const char* NO_ADMISSION = "no command admission function was set";
inline constexpr const char* DUPLICATE_PLUGIN = "plugin {} registered twice";
inline constexpr const char* SETUP_FAILED = "Failed to setup app: {}";
inline constexpr const char* SETUP_HOOK_ERROR = "error encountered during setup hook: {}";
// Exit status after a fatal error on the UI thread (the failed set-up hook).
inline constexpr int FATAL_EXIT_STATUS = 101;

// The built application.
class App {
 public:
  const AppContext& context() const { return ctx_; }

 private:
  friend Result<App> build_app(std::shared_ptr<Backend>, AppBuilder, AppSettings);
  friend int run_event_loop(App, RunEventCallback);
  AppContext ctx_;
};

// Builds the application: the core services (paths), the platform's own components
// (those of builtin_commands.h, then "tray"), then each facility's init() in order.
// Errors: no admission function, a name registered twice (the platform's own included), a
// facility's init error.
Result<App> build_app(std::shared_ptr<Backend> backend, AppBuilder builder, AppSettings settings);

// Runs the UI loop on the calling thread, which becomes the UI thread. When the loop starts it
// runs the set-up hook (a failure ends the process: SETUP_FAILED on standard error, exit status
// FATAL_EXIT_STATUS), then delivers Ready, later Reopen events, and Exit when the loop ends.
// Run events go to the facilities first, then to callback. Returns the loop's exit code.
int run_event_loop(App app, RunEventCallback callback);

// Ends the loop (from any thread); run_event_loop then delivers Exit and returns exit_code.
void exit_app(const AppContext& ctx, int exit_code = 0);

// Runs the application's leaving clean-up now, for a process that is about to end without
// its loop ending: the Exit run event goes to the facilities and the loop's callback, on the
// UI thread, and run_event_loop does not deliver it again. Called from another thread, it is
// handed to the UI thread and waited for. Runs at most once per application.
void run_exit_cleanup(const AppContext& ctx);

// The application's settings (identity).
const AppSettings& app_settings(const AppContext& ctx);

}  // namespace qv::platform
