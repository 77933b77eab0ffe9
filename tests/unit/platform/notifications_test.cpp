// The notifications facility's page commands: the permission answers the page script relies
// on, the click listener's switch and channels, argument errors, the commands that have no
// meaning here, and a notification without a reachable notification service. (Showing one
// and clicking it, on a private session bus, is an end-to-end test.)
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
    for (const char* cmd : {"cancel", "cancel_all", "get_active", "show", "batch", "create_channel"})
      EXPECT_EQ(error_of(call(cmd)), std::string("notifications: ") + cmd + " is not supported on this desktop");
    // The bus address of the test points at nothing.
    std::string shown = error_of(call("notify", {{"options", {{"id", 1}, {"title", "Hi"}, {"body", "there"}}}}));
    EXPECT_EQ(shown.rfind("the notification could not be shown: ", 0), 0u) << shown;
  });
}

}  // namespace
