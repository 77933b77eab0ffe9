// The tray component's commands on the headless backend (no bus is reached): tray icons as
// resources of the calling document, their ids, the argument errors, and the icon files they
// write and remove. (What a tray host sees of them, on a private session bus with the real
// application, is an end-to-end test.)
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "platform/tray.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;
namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

TEST(Tray, IconsAreResourcesOfTheirDocument) {
  const fs::path home = qvtest::test_home();
  const fs::path cache = home / ".cache" / "com.example.shelltest" / "tray-icons";
  const fs::path own = home / "tray icons";
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.quorvane.com/");
    h.backend->create_test_window("other", "https://app.quorvane.com/");
    auto call = [&](const std::string& cmd, json args = json::object(), const std::string& window = "main") {
      return h.call(window, "plugin:tray|" + cmd, std::move(args));
    };
    json pixel = {{"rgba", {255, 0, 0, 255}}, {"width", 1}, {"height", 1}};

    // Made with a made-up id, without an icon of its own: no file.
    json made = json_of(call("new"));
    ASSERT_TRUE(made.is_array()) << made;
    EXPECT_EQ(made[1], "tray-1");
    EXPECT_TRUE(files_in(cache).empty());

    json main = json_of(call("new", {{"options", {{"id", "main"}, {"icon", pixel}, {"tooltip", "Hi"}}}, {"handler", 4}}));
    ASSERT_TRUE(main.is_array()) << main;
    std::uint64_t rid = main[0].get<std::uint64_t>();
    EXPECT_EQ(main[1], "main");
    EXPECT_EQ(files_in(cache).size(), 1u);
    EXPECT_EQ(error_of(call("new", {{"options", {{"id", "main"}}}})), "a tray icon with the id main exists already");
    EXPECT_EQ(json_of(call("get_by_id", {{"id", "main"}})), rid);
    // Another window's page neither finds nor changes it, and may use the same id.
    EXPECT_EQ(json_of(call("get_by_id", {{"id", "main"}}, "other")), nullptr);
    EXPECT_EQ(error_of(call("set_tooltip", {{"rid", rid}, {"tooltip", "x"}}, "other")),
              "resource " + std::to_string(rid) + " not found");
    EXPECT_TRUE(json_of(call("new", {{"options", {{"id", "main"}}}}, "other")).is_array());

    // The commands with a rid.
    for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
             {"set_tooltip", {{"tooltip", "Two"}}}, {"set_tooltip", {{"tooltip", nullptr}}},
             {"set_title", {{"title", "T"}}}, {"set_visible", {{"visible", false}}},
             {"set_visible", {{"visible", true}}}, {"set_show_menu_on_left_click", {{"onLeft", false}}},
             {"set_icon_as_template", {{"asTemplate", true}}}, {"set_menu", {{"menu", nullptr}}},
             {"set_icon_with_as_template", {{"icon", pixel}, {"asTemplate", true}}}}) {
      args["rid"] = rid;
      EXPECT_EQ(json_of(call(cmd, args)), nullptr) << cmd;
    }
    EXPECT_EQ(files_in(cache).size(), 1u) << "the replaced icon's file stays";
    EXPECT_EQ(error_of(call("set_tooltip", {{"rid", rid}, {"tooltip", 3}})),
              "invalid args `tooltip` for command `set_tooltip`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(error_of(call("set_visible", {{"rid", rid}})),
              "invalid args `visible` for command `set_visible`: invalid type: null, expected a boolean");
    EXPECT_EQ(error_of(call("set_temp_dir_path", {{"rid", rid}, {"path", "relative/folder"}})),
              "the folder relative/folder is not an absolute path");
    EXPECT_EQ(error_of(call("set_menu", {{"rid", rid}, {"menu", rid}})), "resource " + std::to_string(rid) + " not found");
    EXPECT_EQ(error_of(call("set_title", {{"rid", 99999}, {"title", "x"}})), "resource 99999 not found");

    // Its icon follows the folder it is given, and back.
    EXPECT_EQ(json_of(call("set_temp_dir_path", {{"rid", rid}, {"path", own.string()}})), nullptr);
    EXPECT_TRUE(files_in(cache).empty());
    EXPECT_EQ(files_in(own).size(), 1u);
    EXPECT_EQ(json_of(call("set_icon", {{"rid", rid}, {"icon", nullptr}})), nullptr);
    EXPECT_TRUE(files_in(own).empty()) << "the application's own icon needs no file";
    EXPECT_EQ(json_of(call("set_icon", {{"rid", rid}, {"icon", pixel}})), nullptr);
    EXPECT_EQ(json_of(call("set_temp_dir_path", {{"rid", rid}, {"path", nullptr}})), nullptr);
    EXPECT_EQ(files_in(cache).size(), 1u);

    // A bad option makes nothing.
    EXPECT_NE(error_of(call("new", {{"options", {{"id", "bad"}, {"icon", "/no/such/icon.png"}}}})).find("/no/such/icon.png"),
              std::string::npos);
    EXPECT_EQ(error_of(call("new", {{"options", {{"id", "bad"}, {"icon", pixel}, {"tempDirPath", "rel"}}}})),
              "the folder rel is not an absolute path");
    EXPECT_EQ(json_of(call("get_by_id", {{"id", "bad"}})), nullptr);
    EXPECT_EQ(files_in(cache).size(), 1u);

    // Closed as a resource: gone, with its file; remove_by_id of what is gone is no error.
    EXPECT_EQ(json_of(h.call("main", "plugin:resources|close", json{{"rid", rid}})), nullptr);
    EXPECT_EQ(json_of(call("get_by_id", {{"id", "main"}})), nullptr);
    EXPECT_TRUE(files_in(cache).empty());
    EXPECT_EQ(json_of(call("remove_by_id", {{"id", "main"}})), nullptr);
    EXPECT_EQ(json_of(call("remove_by_id", {{"id", "tray-1"}})), nullptr);
    EXPECT_EQ(json_of(call("get_by_id", {{"id", "tray-1"}})), nullptr);
    EXPECT_EQ(error_of(h.call("main", "plugin:resources|close", json{{"rid", rid}})),
              "resource " + std::to_string(rid) + " not found");
  });
}

}  // namespace
