// The deep-link payload reader: any payload is read by open_deep_links, on an application of
// the headless backend with its main window, and does exactly what a reference built here from
// the rule says: a JSON array of URL texts shows the window and runs, in order, one navigation
// to the application's origin per URL whose target (host, path and query) holds only ASCII
// letters, digits and "/-_.?=&%+~"; anything else does nothing at all. The bytes are also read
// as one URL text, whose deep_link_target must be the reference's target.
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "desktop/window_events.h"
#include "fuzz.h"
#include "main_window_app.h"

namespace {

namespace desktop = qv::desktop;
namespace platform = qv::platform;

// What the page saw for one payload.
struct Outcome {
  bool shown = false;
  std::vector<std::string> scripts;
};

// Opens one payload in the shell's main window, hidden and unfocused before, and tells what
// the page saw.
Outcome open_payload(const std::string& payload) {
  Outcome outcome;
  qv::fuzz::MainWindowApp::get("com.example.fuzz").run([&](const qv::fuzz::MainWindowApp::Parts& parts) {
    auto& window = parts.backend.window(desktop::MAIN_WINDOW_LABEL);
    window.scripts.clear();
    window.info.visible = window.info.focused = false;
    desktop::open_deep_links(parts.app, payload);
    parts.backend.run_pending();
    outcome = Outcome{window.info.visible && window.info.focused, window.scripts};
  });
  return outcome;
}

// The characters a target may hold, written out: ASCII letters and digits and "/-_.?=&%+~".
constexpr std::string_view SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/-_.?=&%+~";

// The target a link names, built from the URL's serialised parts: "/" and the host when there
// is a host, the path, and "?" with the query when there is a query, even an empty one (the
// query is what stands between the first "?" and the fragment of the URL's text: no other part
// serialises a "?"). None when that is empty, holds another character, or does not begin with
// "/" (a URL with an opaque path, which names no page of the application's origin).
std::optional<std::string> expected_target(const qv::Url& url) {
  std::string target;
  const std::string host = url.hostname();
  if (!host.empty()) target = "/" + host;
  target += url.pathname();
  std::string href = url.href();
  href = href.substr(0, href.find('#'));
  if (const std::size_t q = href.find('?'); q != std::string::npos) target += href.substr(q);
  if (target.empty() || target[0] != '/') return std::nullopt;
  if (target.find_first_not_of(SAFE) != std::string::npos) return std::nullopt;
  return target;
}

// What the shell must do with a payload: nothing unless it is a JSON array of strings (JSON
// whitespace around it, no byte-order mark) that are all URLs; then show the window and run
// one navigation per URL with a target, in order.
struct Expected {
  bool shown = false;
  std::vector<std::string> scripts;
};

Expected expected_outcome(const std::string& payload) {
  Expected out;
  // nlohmann's parser takes a zero byte for the end of the text; JSON has no place for one.
  if (payload.starts_with("\xEF\xBB\xBF") || payload.find('\0') != std::string::npos) return out;
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return out;
  std::vector<qv::Url> urls;
  for (const auto& element : value) {
    if (!element.is_string()) return out;
    auto url = qv::parse_url(element.get<std::string>());
    if (!url) return out;
    urls.push_back(std::move(*url));
  }
  out.shown = true;
  for (const auto& url : urls)
    if (const auto target = expected_target(url))
      out.scripts.push_back("location.href='" + std::string(qv::config::APP_URL) + *target + "'");
  return out;
}

std::string listed(const std::vector<std::string>& scripts) {
  std::string out;
  for (const auto& s : scripts) out += "\n  " + qv::fuzz::quoted(s);
  return out.empty() ? "\n  (none)" : out;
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
  if (const auto url = qv::parse_url(payload)) {
    const auto got = desktop::deep_link_target(*url);
    const auto want = expected_target(*url);
    if (got != want)
      qv::fuzz::fail("deep_link_target gives another target",
                     qv::fuzz::quoted(payload) + ": " + (got ? qv::fuzz::quoted(*got) : "none") + ", expected " +
                         (want ? qv::fuzz::quoted(*want) : "none"));
  }

  const Outcome outcome = open_payload(payload);
  const Expected expected = expected_outcome(payload);
  if (outcome.shown != expected.shown)
    qv::fuzz::fail(expected.shown ? "a payload of URLs did not bring the window forward"
                                  : "a payload that is not an array of URLs brought the window forward",
                   qv::fuzz::quoted(payload));
  if (outcome.scripts != expected.scripts)
    qv::fuzz::fail("the page's scripts are not the links' navigations",
                   qv::fuzz::quoted(payload) + "\nran:" + listed(outcome.scripts) + "\nexpected:" +
                       listed(expected.scripts));
  return 0;
}
