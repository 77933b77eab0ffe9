// The opener facility: the page commands' arguments and scope, the hand-off to the opener and
// revealer services, and the desktop's opener, which starts the default application that
// mimeapps.list names for the URL's scheme with the URL as one argument (no shell).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "harness.h"
#include "platform/facilities/opener.h"
#include "support/files.h"
#include "support/url.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;
namespace fs = std::filesystem;

// Stands in for both the opener and the revealer services, and records each call as one line. It
// always succeeds, so only the facility's own checks can refuse. The calls list is guarded by m,
// and the test reads it under the same lock.
struct Recording : OpenerService, RevealService {
  std::mutex m;
  std::vector<std::string> calls;
  qv::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    std::lock_guard lk(m);
    calls.push_back(url + (with ? " with " + *with : ""));
    return {};
  }
  qv::Result<void> reveal_item(const std::string& path) override {
    std::lock_guard lk(m);
    calls.push_back("reveal " + path);
    return {};
  }
};

// Refuses everything but https, and every program.
qv::Result<void> https_only(const std::string& url, const std::optional<std::string>& with) {
  if (url.rfind("https://", 0) == 0 && !with) return {};
  return qv::make_error("Not allowed to open url " + url + (with ? " with " + *with : ""));
}

// The arguments are decoded before the scope is asked. A "with" of 1 fails as a type error, even
// though the scope would also refuse any program.
TEST(Opener, PageCommandsCheckArgumentsAndScopeBeforeHandingOn) {
  auto recording = std::make_shared<Recording>();
  Harness h;
  h.builder.register_plugin(make_opener_plugin(https_only));
  h.run([&](const AppContext& ctx) {
    // The services are managed after the app is built and before any command arrives, so the
    // commands find them when they are called.
    ctx.manage<OpenerService>(recording);
    ctx.manage<RevealService>(recording);
    h.backend->create_test_window("main", "https://app.quorvane.com/");
    EXPECT_EQ(json_of(h.call("main", "plugin:opener|open_url", json{{"url", "https://example.com/a"}})), nullptr);
    EXPECT_EQ(error_of(h.call("main", "plugin:opener|open_url", json{{"url", "file:///etc/passwd"}})),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(error_of(h.call("main", "plugin:opener|open_url", json{{"url", "https://example.com/"}, {"with", "sh"}})),
              "Not allowed to open url https://example.com/ with sh");
    EXPECT_EQ(error_of(h.call("main", "plugin:opener|open_url", json::object())),
              "invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_EQ(error_of(h.call("main", "plugin:opener|open_url", json{{"url", "https://x/"}, {"with", 1}})),
              "invalid args `with` for command `open_url`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(json_of(h.call("main", "plugin:opener|reveal_item_in_dir", json{{"path", "/tmp/a"}})), nullptr);
    // This plugin registers no open_path command, so the router answers that it is not found.
    EXPECT_EQ(error_of(h.call("main", "plugin:opener|open_path", json{{"path", "/tmp"}})),
              "Command open_path not found");
    // The navigation filter's hand-off: straight to the opener, no scope of its own.
    open_in_browser(ctx, "mailto:ann@example.com");
    // Only three calls reached the services, and in order. The refused and malformed commands
    // never got past the facility.
    std::lock_guard lk(recording->m);
    EXPECT_EQ(recording->calls,
              (std::vector<std::string>{"https://example.com/a", "reveal /tmp/a", "mailto:ann@example.com"}));
  });
}

// The script writes each argument on its own line to a temporary file, then renames it to
// "<script>.args". A reader that sees the file therefore sees all of it. owner_all makes the
// script executable.
fs::path write_recorder(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path script = dir / "record-open";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                           "mv \"$0.args.tmp\" \"$0.args\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Polls every 10 ms, up to 500 times (about 5 seconds), for the file to appear. If it never
// appears, a placeholder text is returned that no expected value matches.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto text = qv::read_whole_file(path);
  return text ? *text : "<nothing was started>";
}

// The test sets up, in the test's XDG folders, a desktop entry whose Exec passes %u. It also
// writes a mimeapps.list that makes that entry the default for x-scheme-handler/qvtest.
TEST(Opener, DesktopOpenerStartsTheSchemesDefaultApplicationWithTheUrlAsOneArgument) {
  fs::path data = getenv("XDG_DATA_HOME"), config = getenv("XDG_CONFIG_HOME");
  fs::path script = write_recorder(qvtest::test_home() / "bin");
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  std::ofstream(data / "applications" / "qv-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/qvtest;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/qvtest=qv-recorder.desktop\n";

  auto opener = make_desktop_opener();
  fs::path pwned = qvtest::test_home() / "pwned";
  // The URL carries ";", "$( )", quotes and backticks. Run through a shell, any of these would
  // create the file "pwned". The recorder must instead get exactly one argument, the URL's parsed
  // href, and the file must not exist.
  std::string url = "qvtest://host/a;touch%20" + pwned.string() + "?q=$(touch " + pwned.string() + ")'\"`x`";
  ASSERT_TRUE(opener->open_url(url, std::nullopt).ok());
  EXPECT_EQ(wait_for_file(script.string() + ".args"), qv::parse_url(url)->href() + "\n");
  EXPECT_FALSE(fs::exists(pwned));

  // A scheme with no default application is an error naming the scheme, and so is text that is not
  // a URL.
  auto none = opener->open_url("qvnothing://x", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no application is set to open qvnothing: URLs");
  EXPECT_EQ(opener->open_url("not a url", std::nullopt).error(), "not a URL: not a url");
}

// The revealer checks that the path exists before it hands anything on.
TEST(Opener, RevealOfAMissingItemIsAnError) {
  auto revealer = make_desktop_revealer();
  auto r = revealer->reveal_item("/nonexistent/item");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "/nonexistent/item does not exist");
}

}  // namespace
