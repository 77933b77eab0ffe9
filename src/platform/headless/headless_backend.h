#pragma once
// An in-memory window shell for unit tests: windows and pages without a display. A test sets
// a page's current URL, sends commands from a page, fires window events, and reads what the
// application did: scripts run in each page, replies given, windows shown or hidden.
//
// The loop is driven by the test. With a driver set, run_loop() runs the start callback (the
// set-up hook), then the driver on the UI thread, then returns:
//
//   auto backend = std::make_shared<HeadlessBackend>();
//   auto app = build_app(backend, std::move(builder), settings);
//   backend->set_driver([&] {
//     backend->create_test_window("main", "https://app.example/");
//     auto id = backend->send_command("main", "plugin:app|version", json::object());
//     backend->run_until([&] { return backend->reply(id).has_value(); });
//     ...
//   });
//   run_event_loop(std::move(*app), {});
//
// Without a driver, run_loop() runs posted functions until quit_loop().
// The UI thread is the thread that runs run_loop(); before that, the thread that created the
// backend.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"

namespace qv::platform {

class HeadlessBackend final : public Backend {
 public:
  // The state of one in-memory window and its page.
  struct Window {
    WindowSettings settings;
    PageSettings page;
    WindowInfo info;
    std::string url;                   // the page's current URL
    std::vector<std::string> loads;    // every URL loaded, in order (the first included)
    std::vector<std::string> scripts;  // every script run in the page, in order
    double zoom = 1.0;
    int drags = 0;                     // start_dragging calls
  };

  HeadlessBackend();
  ~HeadlessBackend() override;

  // ---- test controls (UI thread unless noted) ----
  void set_driver(std::function<void()> driver) { driver_ = std::move(driver); }
  // Runs the posted UI functions queued so far (and those they post); gives how many ran.
  std::size_t run_pending();
  // Runs posted functions until pred() holds or the timeout passes; gives pred()'s last answer.
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Creates a window directly, as if the application had (settings default; visible).
  void create_test_window(const std::string& label, const std::string& url);
  // The window's state; aborts when there is no such window.
  Window& window(const std::string& label);
  const Window& window(const std::string& label) const;
  // Sets the page's current URL without a navigation (no hooks run).
  void set_page_url(const std::string& label, const std::string& url);
  // A navigation started by the page: asks the navigation hook; when allowed, the URL becomes
  // current and the page-load hook sees Started then Finished. Gives the hook's answer.
  bool navigate(const std::string& label, const std::string& url, bool main_frame = true);

  // Sends a command from the page of window label (its current URL as the caller's URL).
  // Gives an id for reply().
  std::uint64_t send_command(const std::string& label, const std::string& key, CommandPayload payload);
  // The reply to a sent command, once given; replies_to(id) counts every delivery.
  std::optional<PageReply> reply(std::uint64_t id) const;
  int replies_to(std::uint64_t id) const;

  // A close request as the user's close button makes it; gives whether the window closed.
  bool request_close(const std::string& label);
  void fire_window_event(const std::string& label, const WindowEventInfo& ev);
  void fire_reopen(bool has_visible_windows);

  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  // Makes monitors() fail with this text (nothing: answer the list again).
  void fail_monitors(std::optional<std::string> text) { fail_monitors_ = std::move(text); }
  // Makes window_info() of that window fail (false: answer again).
  void fail_window_info(const std::string& label, bool fail);

  // The installed application menu, if any.
  const std::optional<AppMenu>& app_menu() const { return app_menu_; }
  // The user chooses the item with that id in the menu bar of window label: a standard item
  // does its work on that window (minimize, close request, full screen, hide), then the menu
  // handler hears the id. False when there is no such enabled item.
  bool choose_menu_item(const std::string& label, const std::string& id);
  // The menu popped up last and not chosen from yet.
  struct Popup {
    std::string label;
    std::vector<MenuEntry> entries;
    std::optional<std::pair<double, double>> at;
    MenuHandler handler;
  };
  const std::optional<Popup>& popup() const { return popup_; }
  // The user chooses the item with that id in the popup (which closes); false when there is
  // no popup or no such enabled item (the popup closes all the same).
  bool choose_popup_item(const std::string& id);
  // Makes the next create_window fail with this text.
  void fail_next_create(std::string text) { fail_next_create_ = std::move(text); }

  // ---- Backend ----
  void set_host(BackendHost* host) override { host_ = host; }
  bool is_ui_thread() const override;
  bool post_to_ui(std::function<void()> fn) override;
  int run_loop(std::function<void()> on_start) override;
  void quit_loop(int exit_code) override;

  Result<void> create_window(const std::string& label, const WindowSettings& window,
                             const PageSettings& page) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> destroy_window(const std::string& label) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> focus(const std::string& label) override;
  Result<void> minimize(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<void> set_maximized(const std::string& label, bool maximized) override;
  Result<void> toggle_maximize(const std::string& label) override;
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
  Result<void> set_decorations(const std::string& label, bool decorated) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> set_title(const std::string& label, const std::string& title) override;
  Result<void> set_position(const std::string& label, std::int32_t x, std::int32_t y) override;
  Result<void> set_size(const std::string& label, std::uint32_t width, std::uint32_t height) override;
  Result<WindowInfo> window_info(const std::string& label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::pair<double, double>> cursor_position() const override;
  Result<void*> native_window(const std::string& label) const override;
  Result<void> load_url(const std::string& label, const std::string& url) override;
  Result<std::string> current_url(const std::string& label) const override;
  Result<void> run_script(const std::string& label, const std::string& script) override;
  Result<void> set_zoom(const std::string& label, double factor) override;
  Result<void> set_app_menu(AppMenu menu, MenuHandler handler) override;
  Result<void> popup_menu(const std::string& label, std::vector<MenuEntry> entries,
                          std::optional<std::pair<double, double>> at, MenuHandler handler) override;
  void close_popup_menu() override { popup_.reset(); }

 private:
  Result<Window*> find(const std::string& label);
  Result<const Window*> find(const std::string& label) const;
  void load(const std::string& label, const std::string& url);

  BackendHost* host_ = nullptr;
  std::function<void()> driver_;
  std::thread::id ui_thread_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool loop_gone_ = false;
  int exit_code_ = 0;

  std::map<std::string, Window> windows_;
  std::vector<Monitor> monitors_;
  std::optional<std::string> fail_next_create_;
  std::optional<std::string> fail_monitors_;
  std::vector<std::string> failing_info_;
  std::optional<AppMenu> app_menu_;
  MenuHandler menu_handler_;
  std::optional<Popup> popup_;
  bool choose_entry(const std::string& label, const MenuEntry& chosen, const MenuHandler& handler);

  std::uint64_t next_command_ = 1;
  // Replies arrive on the UI thread but tests may read them from elsewhere: under m_.
  std::map<std::uint64_t, std::vector<PageReply>> replies_;
};

}  // namespace qv::platform
