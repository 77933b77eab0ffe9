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
#include "platform/plugin.h"
#include "support/result.h"

namespace qv::platform {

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


}  // namespace qv::platform
