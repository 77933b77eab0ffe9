// The notifications facility's page commands: the permission answers the page script relies
// on, the click listener's switch and channels, argument errors, the commands that have no
// meaning here, listing and closing with nothing shown, and a notification (also a batch)
// without a reachable notification service. (Showing, listing, closing and clicking them on a
// private session bus are end-to-end tests.)
#include <gtest/gtest.h>

#include "harness.h"
#include "platform/facilities/notifications.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;

TEST(Notifications, PageCommands) {
  Harness h;
  h.builder.register_plugin(make_notifications_plugin("Quorvane"));
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.quorvane.com/");
    auto call = [&](const std::string& cmd, json args = json::object()) {
      return h.call("main", "plugin:notifications|" + cmd, std::move(args));
    };
    EXPECT_EQ(json_of(call("is_permission_granted")), true);
    EXPECT_EQ(json_of(call("request_permission")), "granted");
    EXPECT_EQ(json_of(call("register_listener", {{"event", "notificationClicked"}, {"handler", 7}})), nullptr);
    EXPECT_EQ(json_of(call("remove_listener", {{"event", "notificationClicked"}, {"channelId", 7}})), nullptr);
    EXPECT_EQ(json_of(call("set_click_listener_active", {{"active", true}})), nullptr);
    EXPECT_EQ(error_of(call("set_click_listener_active", {{"active", "yes"}})),
              "invalid args `active` for command `set_click_listener_active`: invalid type: string \"yes\", "
              "expected a boolean");
    EXPECT_EQ(error_of(call("notify")),
              "invalid args `options` for command `notify`: command notify missing required key options");
    EXPECT_EQ(error_of(call("notify", {{"options", "Hello"}})),
              "invalid args `options` for command `notify`: invalid type: string \"Hello\", expected a map");
    for (const char* cmd : {"create_channel", "delete_channel", "list_channels", "register_action_types",
                            "register_for_push_notifications", "unregister_for_push_notifications", "get_pending"})
      EXPECT_EQ(error_of(call(cmd)), std::string("notifications: ") + cmd + " is not supported on this desktop");
    for (const char* cmd : {"permission_state", "check_permissions"}) EXPECT_EQ(json_of(call(cmd)), "granted");
    // Nothing shown yet: nothing to list or close, and no bus is needed for that.
    EXPECT_EQ(json_of(call("get_active")), json::array());
    EXPECT_EQ(json_of(call("cancel_all")), nullptr);
    EXPECT_EQ(json_of(call("cancel", {{"notifications", {1, 2}}})), nullptr);
    EXPECT_EQ(json_of(call("remove_active", {{"notifications", {{{"id", 1}}, 2}}})), nullptr);
    EXPECT_EQ(error_of(call("cancel", {{"notifications", 1}})),
              "invalid args `notifications` for command `cancel`: invalid type: integer `1`, expected a sequence");
    EXPECT_EQ(error_of(call("remove_active", {{"notifications", {"one"}}})),
              "invalid args `notifications` for command `remove_active`: invalid type: string \"one\", expected a "
              "notification id");
    EXPECT_EQ(json_of(call("batch", {{"notifications", json::array()}})), nullptr);
    EXPECT_EQ(error_of(call("batch", {{"notifications", {{{"title", "a"}}, "b"}}})),
              "invalid args `notifications` for command `batch`: invalid type: string \"b\", expected a map");
    EXPECT_EQ(error_of(call("show")),
              "invalid args `options` for command `show`: command show missing required key options");
    // The bus address of the test points at nothing.
    std::string shown = error_of(call("notify", {{"options", {{"id", 1}, {"title", "Hi"}, {"body", "there"}}}}));
    EXPECT_EQ(shown.rfind("the notification could not be shown: ", 0), 0u) << shown;
    // A batch is answered once, with the first error.
    std::string batch = error_of(call("batch", {{"notifications", {{{"title", "a"}}, {{"title", "b"}}}}}));
    EXPECT_EQ(batch.rfind("the notification could not be shown: ", 0), 0u) << batch;
    EXPECT_EQ(json_of(call("get_active")), json::array());
    // An extra of 64 KiB as JSON ({"d":"…"} is 8 bytes around the text) goes on to the service; one
    // byte more is refused before it, also inside a batch.
    const std::string too_large = "a notification's extra may take at most 65536 bytes";
    auto with_extra = [](std::size_t bytes) {
      return json{{"title", "x"}, {"extra", {{"d", std::string(bytes - 8, 'x')}}}};
    };
    shown = error_of(call("notify", {{"options", with_extra(65536)}}));
    EXPECT_EQ(shown.rfind("the notification could not be shown: ", 0), 0u) << shown;
    EXPECT_EQ(error_of(call("notify", {{"options", with_extra(65537)}})), too_large);
    EXPECT_EQ(error_of(call("batch", {{"notifications", {with_extra(10), with_extra(65537)}}})), too_large);
  });
}

}  // namespace
