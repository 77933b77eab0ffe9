#pragma once
// The contract between the platform and its facilities (plugins): the facility interface with
// its hooks, the run events of the UI loop, the compiled settings the platform needs, and the
// set-up hook and run-event callback that the application hands to the builder (app.h).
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

// The application's settings (identity).
const AppSettings& app_settings(const AppContext& ctx);

}  // namespace qv::platform
