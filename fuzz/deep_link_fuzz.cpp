// The deep-link payload reader: any payload is read without a crash by open_deep_links, on an
// application of the headless backend with its main window. Every script it runs in the page
// is the navigation to the application's origin with a target that begins with "/" and holds
// only ASCII letters, digits and DEEP_LINK_SAFE_CHARS, so the target can never end the quote
// it stands in; no script runs unless the window was shown. The bytes are also read as one URL
// text, whose deep_link_target keeps the same rule.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/settings.h"
#include "desktop/main_window.h"
#include "desktop/pages.h"
#include "desktop/window_events.h"
#include "fuzz.h"
#include "platform/app.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace {

namespace desktop = qv::desktop;
namespace platform = qv::platform;

// What the page saw for one payload.
struct Outcome {
  bool shown = false;
  std::vector<std::string> scripts;
};

// The application runs on a thread of its own, its UI thread, for the whole run: its driver
// opens one payload at a time as the fuzzer hands them over. Nothing of it is ever destroyed,
// so the process may end while the thread still waits.
class Shell {
 public:
  static Shell& get() {
    static Shell* shell = new Shell();
    return *shell;
  }

  Outcome open(const std::string& payload) {
    std::unique_lock lk(m_);
    payload_ = payload;
    outcome_.reset();
    cv_.notify_all();
    cv_.wait(lk, [&] { return outcome_.has_value(); });
    return *std::move(outcome_);
  }

 private:
  Shell() {
    std::thread([this] { run(); }).detach();
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return ready_; });
  }

  void run() {
    auto backend = std::make_shared<platform::HeadlessBackend>();
    platform::AppBuilder builder;
    builder.set_admission(platform::testing::admit_all());
    auto app = platform::build_app(backend, std::move(builder),
                                   platform::AppSettings{"com.example.fuzz", "Fuzz", "1.0.0", true, {}});
    if (!app) qv::fuzz::fail("the application does not build", app.error());
    const platform::AppContext ctx = app->context();
    backend->set_driver([&] {
      if (auto w = desktop::create_main_window(ctx, desktop::boot_page_address()); !w)
        qv::fuzz::fail("the main window is not made", w.error());
      auto& window = backend->window(desktop::MAIN_WINDOW_LABEL);
      std::unique_lock lk(m_);
      ready_ = true;
      cv_.notify_all();
      for (;;) {
        cv_.wait(lk, [&] { return payload_.has_value(); });
        const std::string payload = *std::move(payload_);
        payload_.reset();
        lk.unlock();
        window.scripts.clear();
        window.info.visible = window.info.focused = false;
        desktop::open_deep_links(ctx, payload);
        backend->run_pending();
        Outcome outcome{window.info.visible && window.info.focused, window.scripts};
        lk.lock();
        outcome_ = std::move(outcome);
        cv_.notify_all();
      }
    });
    platform::run_event_loop(std::move(*app), {});
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<std::string> payload_;
  std::optional<Outcome> outcome_;
};

bool safe_target(std::string_view target) {
  if (!target.starts_with('/')) return false;
  for (const char c : target) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && desktop::DEEP_LINK_SAFE_CHARS.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void check_target(const std::optional<std::string>& target, std::string_view input) {
  if (target && !safe_target(*target))
    qv::fuzz::fail("an unsafe deep-link target", qv::fuzz::quoted(*target) + " from " + qv::fuzz::quoted(input));
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  std::vector<std::string> out = {
      R"(["quorvane://workspace/abc?tab=files#x"])",
      R"(["quorvane://invite:8080/a", "quorvane:///settings", "quorvane://u:p@host/a"])",
      R"(["quorvane://x/it's", "quorvane://[::1]/a", "quorvane://"])",
      R"(["quorvane://Open/My%20File", "quorvane://w/a b", "quorvane://w/search?"])",
      R"(["quorvane://w/p?q=a+b&r=~1", "quorvane://w/\u00e9", "quorvane://w/a\"b"])",
      R"(["quorvane:.example.net/x", "quorvane:invite", "quorvane:/x", "https://example.com/a"])",
      R"(["quorvane://a/x", "quorvane://bad/'", "quorvane://b/y"])",
      R"(["quorvane://a/x\\y", "quorvane://a/%27", "quorvane://a/x?'"])",
      " \t\r\n[]\n",
      R"({"url": "quorvane://a/x"})",
      R"(["quorvane://a/x", 5])",
      "quorvane://workspace/abc?tab=files",
  };
  // The URL tests' inputs, each as a payload of one link.
  for (const auto& url : wpt_url_seeds())
    if (url.find('\xFF') == std::string::npos) out.push_back(nlohmann::json::array({url}).dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  if (const auto url = qv::parse_url(payload)) check_target(desktop::deep_link_target(*url), payload);

  const Outcome outcome = Shell::get().open(payload);
  if (!outcome.scripts.empty() && !outcome.shown)
    qv::fuzz::fail("a deep link went to a window that was not shown", qv::fuzz::quoted(payload));
  const std::string head = "location.href='" + std::string(qv::config::APP_URL);
  for (const auto& script : outcome.scripts) {
    if (!script.starts_with(head) || !script.ends_with('\'') || script.size() < head.size() + 1)
      qv::fuzz::fail("a script that is not the navigation", qv::fuzz::quoted(script));
    const std::string_view target(script.data() + head.size(), script.size() - head.size() - 1);
    if (!safe_target(target))
      qv::fuzz::fail("an unsafe target in the page's script",
                     qv::fuzz::quoted(script) + " from " + qv::fuzz::quoted(payload));
  }
  return 0;
}
