#pragma once
// Internal: the shared state behind AppContext. Not for use outside src/platform/.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app.h"
#include "platform/app_context.h"
#include "platform/backend.h"
#include "platform/bridge.h"
#include "platform/events.h"

namespace qv::platform {

struct CloseRequestState {
  bool waiting = true;  // the window shell still waits for the answer
  bool vetoed = false;
};

namespace detail {

struct PageListener {
  std::string window_label;
  std::string name;
  EventTarget target;
  std::uint64_t event_id = 0;
  std::uint64_t handler_id = 0;
};

struct PluginListener {
  std::string plugin;
  std::string event;
  std::string window_label;
  std::uint64_t channel_id = 0;
};

struct AppListener {
  std::uint64_t id = 0;
  std::string name;
  AppEventHandler handler;
};

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::shared_ptr<Backend> b, AppSettings s);

  AppContext context() { return AppContext(shared_from_this()); }

  // BackendHost (UI thread)
  void on_page_command(IncomingCommand cmd) override;
  std::optional<std::string> refuse_page_command(const std::string& label, const std::string& key,
                                                 const std::string& page_url) override;
  bool on_navigation(const std::string& label, const NavigationRequest& nav) override;
  void on_page_load(const std::string& label, const PageLoadEvent& ev) override;
  bool on_window_event(const std::string& label, const WindowEventInfo& ev) override;
  void on_reopen(bool has_visible_windows) override;
  void on_display_lost() override;
  void on_download_saved(const std::string& file) override;

  // Runs fn on the UI thread: at once when already there, else posted. False = loop gone.
  bool run_on_ui(std::function<void()> fn);

  // Delivers a run event to the facilities, then to the loop's callback (UI thread).
  void deliver_run_event(const RunEvent& ev);
  // Page and facility listeners of that window (its page reloads or it is gone).
  void drop_window_listeners(const std::string& label);
  // Drops everything that may hold an AppContext, so the core can be released.
  void shutdown();

  const std::shared_ptr<Backend> backend;
  const AppSettings settings;

  // Set by build_app, then read-only.
  std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> plugins;
  PageCommandHandler page_handler;
  SetupHook setup;
  AdmissionFn admission;
  std::vector<std::string> page_scripts;  // global interface + facilities + extra
  RunEventCallback run_callback;

  Plugin* find_plugin(const std::string& name) const;

  // Services by kind.
  std::mutex services_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services;

  // Per-window hooks and handlers (UI thread only).
  struct WindowHooks {
    NavigationHook on_navigation;
    PageLoadHook on_page_load;
    std::vector<std::pair<std::uint64_t, WindowEventHandler>> handlers;
  };
  std::map<std::string, WindowHooks> windows;

  // Events. Page listeners are touched on the UI thread; app listeners from any thread.
  std::vector<PageListener> page_listeners;
  std::uint64_t next_event_id = 1;
  std::vector<PluginListener> plugin_listeners;
  std::mutex app_listeners_mutex;
  std::vector<AppListener> app_listeners;

  std::atomic<bool> exiting{false};
  // The Exit run event has been delivered (UI thread only).
  bool exit_delivered = false;
};

// Process-wide counter for listener and handler ids.
std::uint64_t next_global_id();

}  // namespace detail
}  // namespace qv::platform
