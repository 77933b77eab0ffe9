// The start-at-login facility: the three page commands keep the XDG autostart entry, whose Exec
// names the resolved executable and the arguments; failures are the command's error; the
// launch-agent property list is built in its exact format.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "platform/facilities/autostart.h"
#include "platform/facilities/deep_link.h"
#include "support/files.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;
namespace fs = std::filesystem;

TEST(Autostart, EnableDisableAndIsEnabledKeepTheEntry) {
  fs::path config = qvtest::test_home() / "commands-config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::path entry = config / "autostart" / "Quorvane.desktop";
  Harness h;
  h.builder.register_plugin(make_autostart_plugin({"Quorvane", {"--autostart"}, {}}));
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.quorvane.com/");
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|is_enabled")), false);
    // Disabling what is not enabled succeeds and changes nothing.
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|disable")), nullptr);
    EXPECT_FALSE(fs::exists(config));

    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|enable")), nullptr);
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|is_enabled")), true);
    auto text = qv::read_whole_file(entry);
    ASSERT_TRUE(text.ok());
    std::string exe = resolved_executable()->string();
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=" + quote_exec_argument(exe) +
                         " --autostart\nTerminal=false\n");
    // The way desktops read it: the resolved executable, then "--autostart".
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
    EXPECT_EQ(std::vector<std::string>(argv, argv + g_strv_length(argv)), (std::vector<std::string>{exe, "--autostart"}));
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);

    // Enabling again replaces the entry.
    std::ofstream(entry) << "stale";
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|enable")), nullptr);
    EXPECT_EQ(*qv::read_whole_file(entry), *text);

    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|disable")), nullptr);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|is_enabled")), false);
  });
}

// The desktop's own switches turn an entry off without removing it; only the [Desktop Entry]
// group counts, and only the exact values a desktop reads as off.
TEST(Autostart, IsEnabledHonoursTheDesktopsSwitches) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=/opt/q --autostart\n";
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  } cases[] = {
      {"plain", head, true},
      {"Hidden=true", head + "Hidden=true\n", false},
      {"Hidden=1 with spaces and CR", head + "Hidden = 1\r\n", false},
      {"Hidden=false", head + "Hidden=false\n", true},
      {"GNOME switch off", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"GNOME switch 0, no final line feed", head + "X-GNOME-Autostart-enabled=0", false},
      {"GNOME switch on", head + "X-GNOME-Autostart-enabled=true\n", true},
      {"switch in another group", head + "[Desktop Action x]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
      {"comment", head + "#Hidden=true\n", true},
      {"other letter case is not the key", head + "hidden=true\nX-GNOME-Autostart-Enabled=false\n", true},
      {"empty file", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled) << c.name;

  // Through the command, on the real file: switched off by the desktop reads as off, and
  // enabling writes a fresh entry that is on again.
  fs::path config = qvtest::test_home() / "switches-config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::path entry = config / "autostart" / "Quorvane.desktop";
  Harness h;
  h.builder.register_plugin(make_autostart_plugin({"Quorvane", {"--autostart"}, {}}));
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.quorvane.com/");
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|enable")), nullptr);
    std::string written = *qv::read_whole_file(entry);
    std::ofstream(entry, std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|is_enabled")), false);
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|enable")), nullptr);
    EXPECT_EQ(*qv::read_whole_file(entry), written);
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|is_enabled")), true);
    // A link to nothing starts nothing.
    fs::remove(entry);
    fs::create_symlink(config / "gone.desktop", entry);
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|is_enabled")), false);
  });
}

// The entry names the application's theme icon, so a session's start-up settings list it
// with one; desktop-file-validate, the freedesktop checker, accepts what enable writes, also
// for a program path with the characters an Exec line must quote.
TEST(Autostart, EntryNamesTheIconAndIsAValidDesktopEntry) {
  fs::path config = qvtest::test_home() / "icon-config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::path entry = config / "autostart" / "Quorvane.desktop";
  for (const char* exe : {"/opt/q/quorvane-desktop", "/home/a b/it's \"q\" $HOME `x` & ;/quorvane-desktop"}) {
    Harness h;
    h.builder.register_plugin(make_autostart_plugin({"Quorvane", {"--autostart"}, exe, "app.quorvane.desktop"}));
    h.run([&](const AppContext&) {
      h.backend->create_test_window("main", "https://app.quorvane.com/");
      EXPECT_EQ(json_of(h.call("main", "plugin:autostart|enable")), nullptr) << exe;
    });
    EXPECT_EQ(*qv::read_whole_file(entry), "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=" +
                                               quote_exec_argument(exe) +
                                               " --autostart\nIcon=app.quorvane.desktop\nTerminal=false\n");
    EXPECT_EQ(run_command("desktop-file-validate '" + entry.string() + "'"), "0:") << exe;
  }
}

// A program path that no entry can name is refused before anything is written.
TEST(Autostart, UnnameablePathIsTheEnableError) {
  fs::path config = qvtest::test_home() / "percent-config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  Harness h;
  h.builder.register_plugin(make_autostart_plugin({"Quorvane", {"--autostart"}, "/opt/100%/quorvane-desktop"}));
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.quorvane.com/");
    EXPECT_EQ(error_of(h.call("main", "plugin:autostart|enable")),
              "the program's path holds \"%\", which an autostart entry cannot name: /opt/100%/quorvane-desktop");
    EXPECT_FALSE(fs::exists(config / "autostart"));
  });
}

TEST(Autostart, FailuresAreTheCommandsErrors) {
  fs::path blocked = qvtest::test_home() / "blocked-config";
  std::ofstream(blocked) << "a file where the folder should be";
  setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  Harness h;
  h.builder.register_plugin(make_autostart_plugin({"Quorvane", {"--autostart"}, {}}));
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", "https://app.quorvane.com/");
    EXPECT_EQ(error_of(h.call("main", "plugin:autostart|enable")), "Not a directory (os error 20)");
    EXPECT_EQ(error_of(h.call("main", "plugin:autostart|disable")), "Not a directory (os error 20)");
    EXPECT_EQ(json_of(h.call("main", "plugin:autostart|is_enabled")), false);
    EXPECT_EQ(error_of(h.call("main", "plugin:autostart|launch")), "Command launch not found");
  });
}

TEST(Autostart, LaunchAgentPropertyList) {
  EXPECT_EQ(launch_agent_file_text("Quorvane", {"/Applications/Quorvane.app/Contents/MacOS/quorvane-desktop",
                                                "--autostart"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "  <key>Label</key>\n"
            "  <string>Quorvane</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Applications/Quorvane.app/Contents/MacOS/quorvane-desktop</string>"
            "<string>--autostart</string></array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  </dict>\n"
            "</plist>");
  std::string escaped = launch_agent_file_text("Q&A <1>", {"/opt/a&b/<q>"});
  EXPECT_NE(escaped.find("<string>Q&amp;A &lt;1&gt;</string>"), std::string::npos);
  EXPECT_NE(escaped.find("<array><string>/opt/a&amp;b/&lt;q&gt;</string></array>"), std::string::npos);
}

}  // namespace
