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

#include "platform/plugin.h"
#include "platform/app_context.h"
#include "platform/backend.h"
#include "platform/bridge.h"

namespace qv::platform {

struct CloseRequestState {
  bool waiting = true;  // the window shell still waits for the answer
  bool vetoed = false;
};

namespace detail {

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
  void on_document_changed(const std::string& label, std::uint64_t document) override;
  bool on_window_event(const std::string& label, const WindowEventInfo& ev) override;
  void on_reopen(bool has_visible_windows) override;
  void on_display_lost() override;
  void on_download_saved(const std::string& file) override;

  // Runs fn on the UI thread: at once when already there, else posted. False = loop gone.
  bool run_on_ui(std::function<void()> fn);

  // Delivers a run event to the facilities, then to the loop's callback (UI thread).
  void deliver_run_event(const RunEvent& ev);
  // What the window's documents other than keep_document left behind (all of it when 0): page
  // and facility listeners, page resources.
  void drop_documents(const std::string& label, std::uint64_t keep_document);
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

  std::atomic<bool> exiting{false};
  // The Exit run event has been delivered (UI thread only).
  bool exit_delivered = false;
};

// Process-wide counter for listener and handler ids.
std::uint64_t next_global_id();

}  // namespace detail
}  // namespace qv::platform
