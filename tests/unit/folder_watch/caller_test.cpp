// The caller check: only the web application's page over https on the default port, in the
// window "main".
#include <gtest/gtest.h>

#include <string>

#include "commands_harness.h"

namespace {

using namespace fwtest;

TEST(CheckCaller, OnlyTheWebApplicationsPageInTheMainWindow) {
  auto& h = CommandHarness::get();
  const std::string host(qv::config::APP_HOST);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string label, url;
    bool allowed;
  };
  // The rules shown by the cases: the host is compared case-insensitively, user info and an
  // explicit :443 are ignored, and any other port, a www or suffixed host, http, the development
  // URL, a data page, an IP address, an unparsable or empty URL, or another window label is
  // refused.
  const Case cases[] = {
      {"main", "https://" + host + "/", true},
      {"main", "https://" + host + "/org/1?x=2#frag", true},
      {"main", "https://" + host + ":443/", true},
      {"main", "https://" + upper + "/", true},
      {"main", "https://user:pw@" + host + "/", true},
      {"main", "https://" + host + ":8443/", false},
      {"main", "https://www." + host + "/", false},
      {"main", "https://" + host + ".evil.test/", false},
      {"main", "http://" + host + "/", false},
      {"main", std::string(qv::config::DEV_APP_URL) + "/", false},
      {"main", "data:text/html,<p>boot</p>", false},
      {"main", "https://127.0.0.1/", false},
      {"main", "not a url", false},
      {"main", "", false},
      {"other", "https://" + host + "/", false},
  };
  for (const auto& c : cases) {
    h.backend->set_page_url(c.label, c.url);
    // On the UI thread the URL question is answered at once.
    auto r = fw::check_caller(pf::ShellWindow(h.app, c.label));
    EXPECT_EQ(r.ok(), c.allowed) << c.label << " " << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "not allowed");
    }
    // The harness is shared through get(), so main's page is put back to the allowed page before
    // the next case and the next test.
    h.backend->set_page_url(c.label, app_page());
  }
}

TEST(CheckCaller, AWindowThatIsGoneIsRefused) {
  auto& h = CommandHarness::get();
  // No window has this label, so its URL cannot be read and the call is refused.
  EXPECT_FALSE(fw::check_caller(pf::ShellWindow(h.app, "main-2")).ok());
}

// All seven commands refuse both the www page in "main" and any page in "other". Afterwards no
// dialog was requested, the store file was not created and the picker flag is still clear.
TEST(CheckCaller, EveryFolderCommandRefusesAnotherPage) {
  auto& h = CommandHarness::get();
  // reset clears whatever earlier tests left in the shared harness.
  h.reset();
  h.backend->set_page_url("main", "https://www." + std::string(qv::config::APP_HOST) + "/");
  const std::pair<const char*, json> commands[] = {
      {"folder_uploads_list", json::object()},
      {"folder_uploads_add", {{"orgId", "o"}, {"workspaceName", "w"}}},
      {"folder_uploads_retarget", {{"id", "w1"}}},
      {"folder_uploads_remove", {{"id", "w1"}}},
      {"folder_uploads_pending", {{"orgId", "o"}}},
      {"folder_uploads_read", {{"orgId", "o"}, {"id", 1}, {"offset", 0}, {"len", 1}}},
      {"folder_uploads_done", {{"orgId", "o"}, {"id", 1}}},
  };
  for (const auto& [name, args] : commands) {
    EXPECT_EQ(error_text(h.call("main", name, args)), "not allowed") << name;
    EXPECT_EQ(error_text(h.call("other", name, args)), "not allowed") << name;
  }
  // Nothing was opened or written.
  EXPECT_TRUE(h.dialogs->requests().empty());
  EXPECT_FALSE(fs::exists(h.store_file()));
  EXPECT_FALSE(fw::PICKER_OPEN.load());
}

// The data page would fail the caller check, yet both calls report argument errors. This shows
// that argument decoding comes first, including the unsigned check that rejects an offset of -1.
TEST(CheckCaller, ArgumentErrorsComeBeforeTheCallerCheck) {
  auto& h = CommandHarness::get();
  h.reset();
  h.backend->set_page_url("main", "data:text/html,boot");
  EXPECT_EQ(error_text(h.call("main", "folder_uploads_done", {{"orgId", "o"}})),
            "invalid args `id` for command `folder_uploads_done`: command folder_uploads_done "
            "missing required key id");
  EXPECT_EQ(error_text(h.call("main", "folder_uploads_read",
                              {{"orgId", "o"}, {"id", 1}, {"offset", -1}, {"len", 1}})),
            "invalid args `offset` for command `folder_uploads_read`: invalid value: integer "
            "`-1`, expected u64");
}

}  // namespace
