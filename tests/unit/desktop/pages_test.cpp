// The local pages as data URLs, the placeholder replacement and the compiled-in texts.
#include <gtest/gtest.h>

#include "config/settings.h"
#include "desktop/pages.h"
#include "support/base64.h"

namespace qv::desktop {
namespace {

TEST(Pages, HtmlDataUrlPadsTheLastGroup) {
  struct Case {
    std::string html;
    std::string url;
  };
  const Case cases[] = {
      {"", "data:text/html;base64,"},
      {"<p>", "data:text/html;base64,PHA+"},              // 3 bytes: no padding
      {"<p>x", "data:text/html;base64,PHA+eA=="},         // remainder 1
      {"<p>xy", "data:text/html;base64,PHA+eHk="},        // remainder 2
      {"\xc3\xa9?", "data:text/html;base64,w6k/"},        // UTF-8 bytes, "/" of the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(html_data_url(c.html), c.url) << c.html;
}

TEST(Pages, ReplaceAllReplacesEveryOccurrenceLeftToRight) {
  EXPECT_EQ(replace_all("__APP_URL__/a __APP_URL__", APP_URL_PLACEHOLDER, "https://h"), "https://h/a https://h");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("none", APP_URL_PLACEHOLDER, "x"), "none");
}

// The stored texts keep the placeholder, once each; the pages made from them name APP_URL.
TEST(Pages, LocalPagesLeadToTheSignInPage) {
  for (auto page : {BOOT_PAGE_HTML, OFFLINE_PAGE_HTML}) {
    std::string text(page);
    ASSERT_EQ(text.find(APP_URL_PLACEHOLDER), text.rfind(APP_URL_PLACEHOLDER));
    EXPECT_NE(text.find("__APP_URL__/login"), std::string::npos);
    EXPECT_NE(text.find("<meta charset=\"utf-8\">"), std::string::npos);
  }
  Url boot = boot_page_address();
  EXPECT_EQ(boot.record.scheme, "data");
  std::string href = boot.href();
  auto html = base64_decode(href.substr(DATA_URL_PREFIX.size()));
  ASSERT_TRUE(html.ok()) << html.error();
  EXPECT_NE(html->find("location.replace(\"" + std::string(config::APP_URL) + "/login\")"), std::string::npos);
  EXPECT_EQ(html->find(APP_URL_PLACEHOLDER), std::string::npos);

  std::string offline(OFFLINE_PAGE_HTML);
  for (const char* text : {">Can't reach Quorvane<", ">Check your internet connection and try again.<",
                           "<a href=\"__APP_URL__/login\">Retry</a>"}) {
    EXPECT_NE(offline.find(text), std::string::npos) << text;
  }
}

// The boot page's own bound for its frames is the one the offline watchdog's wait is made from.
TEST(Pages, BootPageWaitsForItsFramesAsLongAsTheShellCounts) {
  std::string text(BOOT_PAGE_HTML);
  EXPECT_NE(text.find("var FRAME_WAIT_MS = " + std::to_string(BOOT_FRAME_WAIT.count()) + ";"), std::string::npos);
}

// The script names the web application's host and its www form, written in by the build.
TEST(Pages, InjectedScriptCarriesTheHost) {
  std::string script(INJECTED_SCRIPT);
  std::string host(config::APP_HOST);
  EXPECT_NE(script.find("host !== '" + host + "' && host !== 'www." + host + "'"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

}  // namespace
}  // namespace qv::desktop
