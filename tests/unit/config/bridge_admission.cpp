// The access policy as the command bridge applies it: refused commands get the bridge's
// refusal and never reach a handler.
#include <gtest/gtest.h>

#include "config/embedded_context.h"
#include "platform/harness.h"

namespace qv::config {
namespace {

using platform::test::error_of;
using platform::test::Harness;

TEST(BridgeAdmission, PolicyDecidesWhatReachesTheHandlers) {
  std::optional<EmbeddedContext> context;
  AssetTable assets;
  build_embedded_context(context, assets);
  ASSERT_TRUE(context.has_value());

  Harness h;
  // The admission function is created while the record is still present. The record is then moved
  // away and reset, so every later decision relies only on what make_admission captured.
  h.builder.set_admission(make_admission(*context));
  // The record may move on (to the window shell) without the admission function noticing.
  std::optional<EmbeddedContext> moved = std::move(context);
  context.reset();
  std::vector<std::string> handled;
  // Records each key that passes admission. plugin:app|version also gets a Json reply, yet only
  // app_version is expected here, so plugin commands do not come through this handler.
  h.builder.set_page_command_handler([&](platform::CommandRequest&& req) {
    handled.push_back(req.key);
    req.reply.reply_json(nullptr);
    return true;
  });
  const std::string app = std::string(APP_URL) + "/library?x=1";
  h.run([&](const platform::AppContext&) {
    h.backend->create_test_window("main", app);
    h.backend->create_test_window("other", app);
    h.backend->create_test_window("boot", "data:text/html,<p>boot</p>");

    EXPECT_EQ(h.call("main", "app_version").kind, platform::PageReply::Kind::Json);
    EXPECT_EQ(h.call("main", "plugin:app|version").kind, platform::PageReply::Kind::Json);
    struct Refused {
      const char* window;
      const char* key;
    } refused[] = {
        {"other", "app_version"},         {"boot", "focus_main_window"},
        {"main", "no_such_command"},      {"main", "plugin:window|close"},
        {"main", "plugin:dialog|message"}, {"main", "App_Version"},
    };
    for (const auto& r : refused)
      EXPECT_EQ(error_of(h.call(r.window, r.key)), std::string("Command ") + r.key + " not allowed by ACL")
          << r.window;
    // Moving main's page to the www host makes it an unlisted origin, so a key that was admitted
    // before is now refused.
    h.backend->set_page_url("main", "https://www." + std::string(APP_HOST) + "/");
    EXPECT_EQ(error_of(h.call("main", "app_version")), "Command app_version not allowed by ACL");
  });
  EXPECT_EQ(handled, std::vector<std::string>{"app_version"});
}

}  // namespace
}  // namespace qv::config
