// The deep-link facility: links among a launch's arguments, the Exec quoting of the desktop
// entry (read back the way GLib reads desktop entries), the mimeapps.list edit, and the
// registration itself, which xdg-mime then reports as the scheme's default.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "platform/events.h"
#include "platform/facilities/deep_link.h"
#include "support/files.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;
namespace fs = std::filesystem;

const DeepLinkOptions OPTIONS{"quorvane", "app.quorvane.desktop.desktop", "Quorvane", false, {}};

TEST(DeepLink, LinksOfTheSchemeAmongTheArgumentsBecomeOneEvent) {
  Harness h;
  h.builder.register_plugin(make_deep_link_plugin(OPTIONS));
  h.run([&](const AppContext& ctx) {
    auto links = ctx.service<DeepLinkService>();
    EXPECT_EQ(links->links_in_arguments({"quorvane://program-path", "--autostart", "quorvane://workspace/abc?tab=1",
                                         "https://example.com/", "QUORVANE://Open/x", "quorvanex://no", "not a url",
                                         "quorvane:invite"}),
              (std::vector<std::string>{"quorvane://workspace/abc?tab=1", "quorvane://Open/x", "quorvane:invite"}));
    std::vector<std::string> payloads;
    listen_app_event(ctx, DEEP_LINK_EVENT, [&](const std::string& p) { payloads.push_back(p); });
    links->open_links_in_arguments({"/app", "--autostart"});  // no link: no event
    links->open_links_in_arguments({"/app", "quorvane://a/x", "quorvane://b/y"});
    h.backend->run_pending();
    EXPECT_EQ(payloads, std::vector<std::string>{R"(["quorvane://a/x","quorvane://b/y"])"});
  });
}

// The Exec value as GLib reads it: the key file's string escapes undone, then the command line
// split as a shell would (which is how desktop-entry quoting reads).
std::vector<std::string> read_exec_back(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    int argc = 0;
    char** parts = nullptr;
    if (exec && g_shell_parse_argv(exec, &argc, &parts, nullptr)) {
      for (int i = 0; i < argc; ++i) argv.emplace_back(parts[i]);
      g_strfreev(parts);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return argv;
}

TEST(DeepLink, ExecLineQuotesReservedCharacters) {
  EXPECT_EQ(quote_exec_argument("/opt/Quorvane.app/Contents/MacOS/quorvane-desktop"),
            "/opt/Quorvane.app/Contents/MacOS/quorvane-desktop");
  EXPECT_EQ(quote_exec_argument("/opt/My Apps/q"), "\"/opt/My Apps/q\"");
  EXPECT_EQ(quote_exec_argument("/opt/a$b"), "\"/opt/a\\\\$b\"");
  EXPECT_EQ(quote_exec_argument("/opt/a\\b"), "\"/opt/a\\\\\\\\b\"");
  EXPECT_EQ(quote_exec_argument("/opt/100%"), "/opt/100%%");
  const char* paths[] = {"/opt/My Apps/q", "/opt/it's", "/opt/say \"hi\"", "/opt/a$HOME", "/opt/`id`",
                         "/opt/back\\slash", "/opt/semi;colon&amp|pipe", "/opt/~tilde", "/opt/(x)*?#<>",
                         "/opt/tab\there", "/opt/new\nline"};
  for (const char* path : paths) {
    std::string entry = scheme_handler_entry_text(OPTIONS, path, std::nullopt);
    auto argv = read_exec_back(entry);
    ASSERT_EQ(argv.size(), 2u) << entry;
    EXPECT_EQ(argv[0], path) << entry;
    EXPECT_EQ(argv[1], "%u");
  }
}

TEST(DeepLink, EntryTakesTheSchemesUrls) {
  EXPECT_EQ(scheme_handler_entry_text(OPTIONS, "/opt/q/quorvane-desktop", fs::path("/opt/q/icon.png")),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Exec=/opt/q/quorvane-desktop %u\n"
            "Icon=/opt/q/icon.png\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/quorvane;\n");
}

TEST(DeepLink, DefaultApplicationIsSetAndEverythingElseKept) {
  const std::string id = "app.quorvane.desktop.desktop";
  const std::string mime = "x-scheme-handler/quorvane";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty", "", "[Default Applications]\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n"},
      {"other groups only", "[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/quorvane=app.quorvane.desktop.desktop\n"},
      {"no final line feed", "[Added Associations]\ntext/plain=ed.desktop;",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/quorvane=app.quorvane.desktop.desktop\n"},
      {"replaces the old handler",
       "# mine\n[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/quorvane=old.desktop;\n"
       "image/png=view.desktop\n\n[Removed Associations]\nx-scheme-handler/quorvane=other.desktop\n",
       "# mine\n[Default Applications]\ntext/html=web.desktop\n"
       "x-scheme-handler/quorvane=app.quorvane.desktop.desktop\nimage/png=view.desktop\n\n"
       "[Removed Associations]\nx-scheme-handler/quorvane=other.desktop\n"},
      {"added after the group's last entry",
       "[Default Applications]\r\ntext/html=web.desktop\r\n# note\r\n\r\n[Added Associations]\r\n",
       "[Default Applications]\r\ntext/html=web.desktop\r\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n"
       "# note\r\n\r\n[Added Associations]\r\n"},
      {"empty group", "[Default Applications]\n",
       "[Default Applications]\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n"},
      {"already set", "[Default Applications]\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n",
       "[Default Applications]\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_default_application(c.before, mime, id), c.after) << c.name;
}

struct FileId {
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return {st.st_ino};
}

std::string xdg_mime_default(const fs::path& data, const fs::path& config) {
  std::string cmd = "env XDG_DATA_HOME='" + data.string() + "' XDG_CONFIG_HOME='" + config.string() +
                    "' xdg-mime query default x-scheme-handler/quorvane 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {};
  std::string out = p && fgets(buf, sizeof buf, p) ? buf : "";
  if (p) pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DeepLink, RegistrationWritesOnlyWhatChanged) {
  fs::path root = qvtest::test_home() / "registration";
  fs::path data = root / "data", config = root / "config";
  fs::create_directories(config);
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/html=web.desktop\n";
  fs::path entry = data / "applications" / OPTIONS.desktop_entry_id;

  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/one/quorvane-desktop", data, config).ok());
  EXPECT_EQ(*qv::read_whole_file(entry), scheme_handler_entry_text(OPTIONS, "/opt/one/quorvane-desktop", std::nullopt));
  EXPECT_EQ(*qv::read_whole_file(config / "mimeapps.list"),
            "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n");
  EXPECT_EQ(xdg_mime_default(data, config), OPTIONS.desktop_entry_id);

  // The same executable again: neither file is replaced.
  auto entry_before = file_id(entry), list_before = file_id(config / "mimeapps.list");
  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/one/quorvane-desktop", data, config).ok());
  EXPECT_EQ(file_id(entry), entry_before);
  EXPECT_EQ(file_id(config / "mimeapps.list"), list_before);

  // Moved: the entry names the new place; nothing is left half-written beside it.
  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/two/quorvane-desktop", data, config).ok());
  EXPECT_NE(qv::read_whole_file(entry)->find("Exec=/opt/two/quorvane-desktop %u"), std::string::npos);
  EXPECT_EQ(file_id(config / "mimeapps.list"), list_before);
  for (const auto& e : fs::directory_iterator(data / "applications"))
    EXPECT_EQ(e.path().filename(), OPTIONS.desktop_entry_id);
}

TEST(DeepLink, FacilityRegistersTheRunningExecutable) {
  Harness h;
  DeepLinkOptions options = OPTIONS;
  options.register_with_desktop = true;
  h.builder.register_plugin(make_deep_link_plugin(options));
  h.run([](const AppContext&) {});
  fs::path entry = fs::path(getenv("XDG_DATA_HOME")) / "applications" / OPTIONS.desktop_entry_id;
  auto text = qv::read_whole_file(entry);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Exec=" + quote_exec_argument(resolved_executable()->string()) + " %u\n"), std::string::npos);
}

}  // namespace
