#pragma once
// What the main window shows: the navigation filter (local data: pages and IN_WINDOW_HOSTS
// stay in the window; other web, mail and telephone addresses go to the system's default
// handler), the page-load handler that notes the first remote page loaded, and the offline
// watchdog that shows the offline page when nothing has loaded in time.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/pages.h"
#include "platform/app_context.h"
#include "support/url.h"

namespace qv::desktop {

using platform::AppContext;

// The hosts whose pages stay in the window, compared as exact texts: the web application's
// host and its www form, in a development build the loopback host by name and by address, and
// the outside pages that the web application's sign-in and connections run through (an
// accounts host, a social network's bare and www hosts, a video platform's www, advertising and
// business-API hosts).
std::vector<std::string> in_window_hosts(bool development_origin);
// Those of this build (config::DEVELOPMENT_ORIGIN).
extern const std::vector<std::string> IN_WINDOW_HOSTS;

// Set (never cleared) once a page that is not a local data: page has finished loading.
extern std::atomic<bool> PAGE_LOADED;

inline constexpr int OFFLINE_WAIT_SECS = 10;

// How long the offline watchdog waits for the window's first request of a remote page before it
// counts OFFLINE_WAIT_SECS all the same: the boot page's own time (at most a frame bound for each
// of its two frames) and a margin for a web view that is slow to bring the boot page up at all
// (on a starved machine its first web process has taken 8 s to start, and the boot page's
// hand-over came 16 s after the start). A boot page that never asks (its script never runs)
// still ends on the offline page.
inline constexpr std::chrono::seconds REMOTE_PAGE_ASK_MARGIN{20};
inline constexpr std::chrono::seconds REMOTE_PAGE_ASK_BOUND =
    std::chrono::duration_cast<std::chrono::seconds>(2 * BOOT_FRAME_WAIT) + REMOTE_PAGE_ASK_MARGIN;

// The mark that the window has asked for a page from the network: set once, never cleared.
class RemotePageMark {
 public:
  void note();
  bool noted() const;
  // Blocks until the mark is set or `bound` has passed; true when it is set.
  bool wait(std::chrono::nanoseconds bound);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool noted_ = false;
};

// The process's mark: the boot page's hand-over to the sign-in page, or any later address that
// stays in the window. The offline watchdog counts its wait from this moment, so a start that is
// slow to bring up the web view does not show the offline page before the sign-in page was even
// asked for.
RemotePageMark& remote_page_mark();
void note_remote_page_asked();
bool remote_page_asked();
// Blocks the calling thread until note_remote_page_asked has been called or `bound` has passed;
// true when it has been called.
bool wait_for_remote_page_asked(std::chrono::nanoseconds bound);

// The offline watchdog's two waits; tests stand in for the clock.
struct WatchdogWaits {
  std::function<bool(std::chrono::nanoseconds)> remote_page_asked_within = wait_for_remote_page_asked;
  std::function<void(std::chrono::nanoseconds)> pause;  // none: platform::pause_thread
};

// True: the navigation goes ahead in the window. False: it is refused; a refused web, mail
// or telephone address is first handed to the system's default handler.
bool allow_navigation(const AppContext& app, const Url& url);

// Whether the filter keeps the address in the window, without acting on a refusal: local data:
// pages and IN_WINDOW_HOSTS.
bool kept_in_window(const Url& url);

// The rule for a frame inside the page: what the window keeps, and the frame's own empty or
// inline document (about:blank, about:srcdoc). A refused frame is never handed to another
// program: a frame is part of the page, not something the user asked to open.
bool allow_frame_navigation(const Url& url);

// Notes a finished load of a page whose scheme is not "data".
void note_page_loaded(const platform::PageLoadEvent& event, const Url& url);

// The page hooks of the main window: targets that do not parse are allowed without asking,
// load events whose URL does not parse are dropped. A top-level navigation runs
// allow_navigation (only its answer, kept_in_window, when the shell asks without acting); a
// frame's runs allow_frame_navigation.
platform::NavigationHook navigation_filter_entry(AppContext app);
platform::PageLoadHook page_load_entry();

// The offline watchdog's check, made once: unless a page has loaded, the main window's page is
// replaced by the offline page.
void check_offline(const AppContext& app);
// The body of the watchdog thread: waits until the window has asked for a page from the
// network (at most REMOTE_PAGE_ASK_BOUND), then OFFLINE_WAIT_SECS more, then checks once.
void offline_watchdog(AppContext app, const WatchdogWaits& waits = {});

}  // namespace qv::desktop
