#include "desktop/navigation.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/settings.h"
#include "desktop/main_window.h"
#include "desktop/pages.h"
#include "platform/facilities/opener.h"
#include "platform/runtime.h"

namespace qv::desktop {

std::vector<std::string> in_window_hosts(bool development_origin) {
  std::vector<std::string> hosts = {std::string(config::APP_HOST), "www." + std::string(config::APP_HOST)};
  // Loopback pages are the local development server's; a release build keeps none of them in
  // the window, where any local process listening there could show itself as the application.
  if (development_origin) hosts.insert(hosts.end(), {"localhost", "127.0.0.1"});
  for (auto host : config::IN_WINDOW_OUTSIDE_HOSTS) hosts.emplace_back(host);
  return hosts;
}

const std::vector<std::string> IN_WINDOW_HOSTS = in_window_hosts(config::DEVELOPMENT_ORIGIN);

std::atomic<bool> PAGE_LOADED{false};

namespace {

constexpr std::string_view DATA_SCHEME = "data";
// The addresses that the system's default handler is given (the opener's URL scope).
constexpr std::array<std::string_view, 4> HANDED_ON_PREFIXES = {"http://", "https://", "mailto:", "tel:"};
constexpr std::string_view OFFLINE_SCRIPT = "location.replace('{}')";
// The empty document and a frame's inline document (srcdoc): the addresses of frames whose
// content the page itself gives.
constexpr std::array<std::string_view, 2> FRAME_OWN_DOCUMENTS = {"about:blank", "about:srcdoc"};

bool in_window_host(const Url& url) {
  if (!url.record.host) return false;
  for (const auto& host : IN_WINDOW_HOSTS)
    if (url.record.host->text == host) return true;
  return false;
}

}  // namespace

void RemotePageMark::note() {
  {
    std::lock_guard lock(m_);
    if (noted_) return;
    noted_ = true;
  }
  cv_.notify_all();
}

bool RemotePageMark::noted() const {
  std::lock_guard lock(m_);
  return noted_;
}

bool RemotePageMark::wait(std::chrono::nanoseconds bound) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, bound, [&] { return noted_; });
}

RemotePageMark& remote_page_mark() {
  static RemotePageMark mark;
  return mark;
}

void note_remote_page_asked() { remote_page_mark().note(); }

bool remote_page_asked() { return remote_page_mark().noted(); }

bool wait_for_remote_page_asked(std::chrono::nanoseconds bound) { return remote_page_mark().wait(bound); }

bool kept_in_window(const Url& url) { return url.record.scheme == DATA_SCHEME || in_window_host(url); }

bool allow_navigation(const AppContext& app, const Url& url) {
  if (kept_in_window(url)) return true;
  std::string href = url.href();
  for (auto prefix : HANDED_ON_PREFIXES) {
    if (href.starts_with(prefix)) {
      platform::open_in_browser(app, href);
      break;
    }
  }
  return false;
}

bool allow_frame_navigation(const Url& url) {
  if (kept_in_window(url)) return true;
  const std::string href = url.href();
  for (auto own : FRAME_OWN_DOCUMENTS)
    if (href == own) return true;
  return false;
}

void note_page_loaded(const platform::PageLoadEvent& event, const Url& url) {
  if (event.kind != platform::PageLoadKind::Finished) return;
  if (url.record.scheme == DATA_SCHEME) return;
  PAGE_LOADED.store(true, std::memory_order_relaxed);
}

platform::NavigationHook navigation_filter_entry(AppContext app) {
  return [app = std::move(app)](const platform::NavigationRequest& nav) {
    auto url = parse_url(nav.url);
    if (!url) return true;
    if (!nav.main_frame) return allow_frame_navigation(*url);
    const bool kept = kept_in_window(*url);
    if (kept && url->record.scheme != DATA_SCHEME) note_remote_page_asked();
    if (!nav.act) return kept;
    return allow_navigation(app, *url);
  };
}

platform::PageLoadHook page_load_entry() {
  return [](const platform::PageLoadEvent& event) {
    auto url = parse_url(event.url);
    if (url) note_page_loaded(event, *url);
  };
}

void check_offline(const AppContext& app) {
  if (PAGE_LOADED.load(std::memory_order_relaxed)) return;
  auto window = platform::find_window(app, MAIN_WINDOW_LABEL);
  if (!window) return;
  std::string script = format_text(OFFLINE_SCRIPT, {local_page_url(OFFLINE_PAGE_HTML)});
  (void)platform::run_page_script(*window, script);
}

void offline_watchdog(AppContext app, const WatchdogWaits& waits) {
  // Counted from the first request for a remote page, not from the start: on a busy machine
  // the web view may take longer than the whole wait to show the boot page at all. A page that
  // never asks is waited for only so long: the offline page still comes.
  (void)waits.remote_page_asked_within(REMOTE_PAGE_ASK_BOUND);
  const std::chrono::seconds wait(OFFLINE_WAIT_SECS);
  waits.pause ? waits.pause(wait) : platform::pause_thread(wait);
  check_offline(app);
}

}  // namespace qv::desktop
