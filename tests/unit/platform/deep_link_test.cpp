// The deep-link facility: links among a launch's arguments, the Exec quoting of the desktop
// entry (read back the way GLib reads desktop entries), the mimeapps.list edit, and the
// registration itself, which xdg-mime then reports as the scheme's default.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "harness.h"
#include "platform/events.h"
#include "platform/facilities/deep_link.h"
#include "support/files.h"
#include "temp_home.h"

namespace {

using namespace qv::platform;
using namespace qv::platform::test;
namespace fs = std::filesystem;

// Exercises the deep-link facility from end to end. It picks scheme links out of launch arguments
// and delivers them as one app event, and it builds the desktop entry whose Exec line GLib must
// read back to the exact program path. It edits mimeapps.list text so that only the scheme's
// default changes, and it registers the entry, icons and default under temporary data and config
// folders. Registration results are checked through the files written, their inode numbers (an
// unchanged file keeps its inode) and the tools desktop-file-validate, xdg-mime and gio. The
// shared OPTIONS leave register_with_desktop off; only the last test sets it, to check that the
// running plugin writes the entry itself.
DeepLinkOptions handler_options() {
  DeepLinkOptions o;
  o.scheme = "quorvane";
  o.desktop_entry_id = "app.quorvane.desktop.desktop";
  o.app_name = "Quorvane";
  o.register_with_desktop = false;
  return o;
}
// Built once at namespace scope. Tests that need more fields copy it, as launcher_options does,
// and never change it.
const DeepLinkOptions OPTIONS = handler_options();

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
    // The listener collects each payload as the raw JSON text of the event.
    listen_app_event(ctx, DEEP_LINK_EVENT, [&](const std::string& p) { payloads.push_back(p); });
    // With no link among the arguments nothing is sent, so payloads must still be empty after
    // run_pending.
    links->open_links_in_arguments({"/app", "--autostart"});  // no link: no event
    // Two links in one launch arrive as a single event whose payload is a JSON array in argument
    // order, not as one event per link.
    links->open_links_in_arguments({"/app", "quorvane://a/x", "quorvane://b/y"});
    // Events wait in the headless backend's queue, so without run_pending the listener would not
    // have run yet.
    h.backend->run_pending();
    EXPECT_EQ(payloads, std::vector<std::string>{R"(["quorvane://a/x","quorvane://b/y"])"});
  });
}

// The Exec value as GLib reads it: the key file's string escapes undone, then the command line
// split as a shell would (which is how desktop-entry quoting reads).
std::vector<std::string> read_exec_back(const std::string& entry) {
  // GLib objects are freed on every path. If the data fails to load or the Exec value does not
  // split, an empty vector is returned, which the caller's size check reports.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    // g_key_file_get_string undoes the key file escapes such as a doubled backslash, leaving the
    // quoted command line.
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    int argc = 0;
    char** parts = nullptr;
    // g_shell_parse_argv strips double and single quotes and backslash escapes as a POSIX shell
    // would.
    if (exec && g_shell_parse_argv(exec, &argc, &parts, nullptr)) {
      for (int i = 0; i < argc; ++i) argv.emplace_back(parts[i]);
      g_strfreev(parts);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return argv;
}

// A plain path is left as it is, and a path with a space is wrapped in double quotes. $ and
// backslash inside quotes get a backslash that the key file layer doubles again, so "/opt/a\b"
// becomes four backslashes before b. A percent sign is doubled instead, and the path is not quoted
// for it.
TEST(DeepLink, ExecLineQuotesReservedCharacters) {
  EXPECT_EQ(quote_exec_argument("/opt/Quorvane.app/Contents/MacOS/quorvane-desktop"),
            "/opt/Quorvane.app/Contents/MacOS/quorvane-desktop");
  EXPECT_EQ(quote_exec_argument("/opt/My Apps/q"), "\"/opt/My Apps/q\"");
  EXPECT_EQ(quote_exec_argument("/opt/a$b"), "\"/opt/a\\\\$b\"");
  EXPECT_EQ(quote_exec_argument("/opt/a\\b"), "\"/opt/a\\\\\\\\b\"");
  EXPECT_EQ(quote_exec_argument("/opt/100%"), "/opt/100%%");
  // Each path holds a character the Exec rules treat specially. The round trip through the whole
  // entry text must give back the exact path as argv[0] and %u as the only other word.
  const char* paths[] = {"/opt/My Apps/q", "/opt/it's", "/opt/say \"hi\"", "/opt/a$HOME", "/opt/`id`",
                         "/opt/back\\slash", "/opt/semi;colon&amp|pipe", "/opt/~tilde", "/opt/(x)*?#<>",
                         "/opt/tab\there", "/opt/new\nline"};
  for (const char* path : paths) {
    std::string entry = scheme_handler_entry_text(OPTIONS, path);
    auto argv = read_exec_back(entry);
    // ASSERT ends the test when the split fails, and streaming the entry prints the generated text
    // for diagnosis.
    ASSERT_EQ(argv.size(), 2u) << entry;
    EXPECT_EQ(argv[0], path) << entry;
    EXPECT_EQ(argv[1], "%u");
  }
}

// Adds the launcher fields to the shared options. The icon list mixes three PNG files with a macOS
// .icns file. A later test expects the .icns to be left out and the @2x PNG installed at the size
// its own header gives.
DeepLinkOptions launcher_options() {
  DeepLinkOptions o = OPTIONS;
  o.icon_name = "app.quorvane.desktop";
  for (const char* f : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.icns"})
    o.icon_files.push_back(fs::path(QV_SOURCE_DIR) / "icons" / f);
  o.categories = "Network;";
  o.startup_wm_class = "app.quorvane.desktop";
  return o;
}

// One entry is both the visible launcher and the scheme's handler; desktop-file-validate, the
// freedesktop checker, accepts it with nothing to say.
TEST(DeepLink, EntryIsALauncherThatTakesTheSchemesUrls) {
  // The entry text is compared whole, which fixes the key order, the %u after the program path and
  // the trailing semicolons of Categories and MimeType.
  EXPECT_EQ(scheme_handler_entry_text(launcher_options(), "/opt/q/quorvane-desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Exec=/opt/q/quorvane-desktop %u\n"
            "Icon=app.quorvane.desktop\n"
            "Terminal=false\n"
            "Categories=Network;\n"
            "StartupWMClass=app.quorvane.desktop\n"
            "MimeType=x-scheme-handler/quorvane;\n");
  fs::path folder = qvtest::test_home() / "validate";
  fs::create_directories(folder);
  // The second path combines a space, a quote, both quote kinds, $ and a backslash, so the
  // validator sees the escaped Exec form as well as the plain one. Both are written to the same
  // file name in turn.
  for (const char* exe : {"/opt/q/quorvane-desktop", "/opt/My Apps/it's \"q\"/$HOME/back\\slash"}) {
    fs::path file = folder / OPTIONS.desktop_entry_id;
    std::ofstream(file) << scheme_handler_entry_text(launcher_options(), exe);
    EXPECT_EQ(run_command("desktop-file-validate '" + file.string() + "'"), "0:") << exe;
  }
}

// set_default_application works on the list's text. When [Default Applications] is absent, it
// appends that group after a blank line. An existing value is replaced in place, and comments,
// other groups and the same key in other groups are kept.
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
  // The name is streamed so that a failure says which layout went wrong. In the CRLF case the new
  // line goes after the group's last key=value line, before its comment and blank line, and ends
  // with a plain line feed while the old lines keep \r\n.
  for (const auto& c : cases) EXPECT_EQ(set_default_application(c.before, mime, id), c.after) << c.name;
}

// Identifies a file by inode alone. A file replaced by a new one gets a different inode, while a
// file left alone keeps its own.
struct FileId {
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const fs::path& p) {
  // A failed stat is not reported: st stays zeroed, so a missing file gives inode 0 and the
  // comparison still runs.
  struct stat st {};
  stat(p.c_str(), &st);
  return {st.st_ino};
}

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at the test folders, so xdg-mime answers from the files
// written here and not from the user's desktop. Only the first output line is read, up to 255
// characters, and its trailing newline is removed. A failed popen or no output gives an empty
// string.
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

// The first registration creates the entry and appends the key after the existing text/html line.
// A repeat with the same executable leaves both inodes unchanged. A move to another executable
// rewrites only the entry.
TEST(DeepLink, RegistrationWritesOnlyWhatChanged) {
  fs::path root = qvtest::test_home() / "registration";
  fs::path data = root / "data", config = root / "config";
  fs::create_directories(config);
  // A default for another type is already there, to show that registration edits the list and does
  // not overwrite it.
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/html=web.desktop\n";
  fs::path entry = data / "applications" / OPTIONS.desktop_entry_id;

  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/one/quorvane-desktop", data, config).ok());
  EXPECT_EQ(*qv::read_whole_file(entry), scheme_handler_entry_text(OPTIONS, "/opt/one/quorvane-desktop"));
  EXPECT_EQ(*qv::read_whole_file(config / "mimeapps.list"),
            "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n");
  // xdg-mime confirms that the written list and entry are enough for the desktop's own lookup.
  EXPECT_EQ(xdg_mime_default(data, config), OPTIONS.desktop_entry_id);

  // The same executable again: neither file is replaced.
  auto entry_before = file_id(entry), list_before = file_id(config / "mimeapps.list");
  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/one/quorvane-desktop", data, config).ok());
  EXPECT_EQ(file_id(entry), entry_before);
  EXPECT_EQ(file_id(config / "mimeapps.list"), list_before);

  // Moved: the entry names the new place; nothing is left half-written beside it.
  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/two/quorvane-desktop", data, config).ok());
  EXPECT_NE(qv::read_whole_file(entry)->find("Exec=/opt/two/quorvane-desktop %u"), std::string::npos);
  // The list already names the entry id, so a new program path leaves it untouched.
  EXPECT_EQ(file_id(config / "mimeapps.list"), list_before);
  // Only the entry file may remain in the applications folder. A temporary file from writing the
  // entry would show up here as a second name.
  for (const auto& e : fs::directory_iterator(data / "applications"))
    EXPECT_EQ(e.path().filename(), OPTIONS.desktop_entry_id);
}

// The default is ours only where no handler that still exists was chosen: a user's other
// choice stays, a handler whose entry or program is gone, or our own, is (re)set.
TEST(DeepLink, DefaultIsTakenOnlyFromNoHandlerOrAMissingOne) {
  fs::path root = qvtest::test_home() / "choice";
  fs::path data = root / "data", system = root / "system", config = root / "config";
  // plant writes a minimal entry that claims the scheme. Its extra lines decide whether it counts
  // as an existing handler: a missing Exec program, a missing TryExec program or Hidden=true make
  // it count as gone.
  auto plant = [](const fs::path& file, const std::string& more = "Exec=/bin/true %u\n") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Other\nMimeType=x-scheme-handler/quorvane;\n"
                        << more;
  };
  plant(data / "applications" / "mine.desktop");
  // A bare program name with no path is still found, so vendor.desktop counts as present and the
  // user's choice of it stands.
  plant(system / "applications" / "vendor.desktop", "Exec=true %u\n");
  plant(system / "applications" / "kde" / "browser.desktop");  // the id "kde-browser.desktop"
  plant(data / "applications" / "uninstalled.desktop", "Exec=/opt/gone/program %u\n");
  plant(data / "applications" / "tried.desktop", "TryExec=/opt/gone/program\nExec=/bin/true %u\n");
  plant(data / "applications" / "deleted.desktop", "Exec=/bin/true %u\nHidden=true\n");
  const std::string ours = "x-scheme-handler/quorvane=app.quorvane.desktop.desktop\n";
  struct Case {
    const char* name;
    std::string before;
    bool ours_after;
  } cases[] = {
      {"no file", "", true},
      {"no key", "[Default Applications]\ntext/html=web.desktop\n", true},
      {"empty value", "[Default Applications]\nx-scheme-handler/quorvane=\n", true},
      {"entry gone", "[Default Applications]\nx-scheme-handler/quorvane=removed.desktop;\n", true},
      {"every listed entry gone", "[Default Applications]\nx-scheme-handler/quorvane=a.desktop;b.desktop;\n", true},
      {"only in another group", "[Added Associations]\nx-scheme-handler/quorvane=mine.desktop;\n", true},
      {"program uninstalled", "[Default Applications]\nx-scheme-handler/quorvane=uninstalled.desktop\n", true},
      {"TryExec program gone", "[Default Applications]\nx-scheme-handler/quorvane=tried.desktop\n", true},
      {"entry deleted by Hidden", "[Default Applications]\nx-scheme-handler/quorvane=deleted.desktop\n", true},
      {"user's own entry", "[Default Applications]\nx-scheme-handler/quorvane=mine.desktop\n", false},
      {"system entry", "[Default Applications]\nx-scheme-handler/quorvane=vendor.desktop;\n", false},
      {"entry in a subfolder", "[Default Applications]\nx-scheme-handler/quorvane=kde-browser.desktop\n", false},
      {"a gone one, then an existing one",
       "[Default Applications]\nx-scheme-handler/quorvane=removed.desktop;vendor.desktop;\n", false},
      {"ours already", "[Default Applications]\n" + ours, true},
  };
  // Each case starts from an empty config folder, so one case's edit cannot carry into the next.
  // An empty before means no mimeapps.list is written at all.
  for (const auto& c : cases) {
    fs::remove_all(config);
    fs::create_directories(config);
    if (!c.before.empty()) std::ofstream(config / "mimeapps.list") << c.before;
    // The last argument lists the folders searched for existing handlers: the data folder and the
    // system folder planted above.
    ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/q/quorvane-desktop", data, config, {data, system}).ok()) << c.name;
    auto after = qv::read_whole_file(config / "mimeapps.list");
    std::string text = after ? *after : "";
    // When the default should become ours, only the resulting default is compared, because the
    // surrounding text may change. When the user's choice stands, the file must be exactly as it
    // was.
    if (c.ours_after) {
      EXPECT_EQ(default_application(text, "x-scheme-handler/quorvane"), std::optional<std::string>(OPTIONS.desktop_entry_id))
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.before) << c.name;
    }
  }
  // What the desktop's own lookup says, in the two kinds of outcome.
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/quorvane=mine.desktop\n";
  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/q/quorvane-desktop", data, config).ok());
  EXPECT_EQ(xdg_mime_default(data, config), "mine.desktop");
  fs::remove(data / "applications" / "mine.desktop");
  ASSERT_TRUE(register_scheme_handler(OPTIONS, "/opt/q/quorvane-desktop", data, config).ok());
  EXPECT_EQ(xdg_mime_default(data, config), OPTIONS.desktop_entry_id);
}

// The icons go into the user's hicolor theme under the size each PNG has; what is not a PNG
// (the macOS icon file) is left out, and an unchanged icon is not rewritten.
TEST(DeepLink, IconsAreInstalledAtTheSizesTheBundleHas) {
  fs::path data = qvtest::test_home() / "icons-data";
  fs::path config = qvtest::test_home() / "icons-config";
  ASSERT_TRUE(register_scheme_handler(launcher_options(), "/opt/q/quorvane-desktop", data, config).ok());
  fs::path hicolor = data / "icons" / "hicolor";
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(hicolor))
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), hicolor).string());
  // Directory order is unspecified, so the relative paths are sorted before they are compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"128x128/apps/app.quorvane.desktop.png",
                                             "256x256/apps/app.quorvane.desktop.png",
                                             "32x32/apps/app.quorvane.desktop.png"}));
  EXPECT_EQ(*qv::read_whole_file(hicolor / "32x32/apps/app.quorvane.desktop.png"),
            *qv::read_whole_file(fs::path(QV_SOURCE_DIR) / "icons" / "32x32.png"));
  // The second registration must leave the installed icon's inode unchanged.
  auto before = file_id(hicolor / "256x256/apps/app.quorvane.desktop.png");
  ASSERT_TRUE(register_scheme_handler(launcher_options(), "/opt/q/quorvane-desktop", data, config).ok());
  EXPECT_EQ(file_id(hicolor / "256x256/apps/app.quorvane.desktop.png"), before);

  // png_size returns width then height from a header. Input too short for a header gives an empty
  // result, and so does a wrong signature.
  EXPECT_EQ(png_size(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\0\x80", 24)),
            (std::pair<std::uint32_t, std::uint32_t>{256, 128}));
  EXPECT_FALSE(png_size("\x89PNG\r\n\x1a\n short"));
  EXPECT_FALSE(png_size(std::string("GIF89a\0\0\0\0\0\x0dIHDR\0\0\x01\0\0\0\0\x80", 24)));
}

// mimeapps.list holds the user's other defaults: it is rewritten only from what was read. A
// missing file (or folder) is an empty list; a list that exists and cannot be read is left as
// it stands, said in one line, and the entry is registered all the same.
TEST(DeepLink, HandlerListIsChangedOnlyWhenItWasRead) {
  const std::string ours = "[Default Applications]\nx-scheme-handler/quorvane=app.quorvane.desktop.desktop\n";
  struct Case {
    const char* name;
    // plant shapes what stands at the list's path before registration runs.
    std::function<void(const fs::path& list)> plant;
    bool written;
    std::string error;
  } cases[] = {
      {"no folder", [](const fs::path& list) { fs::remove_all(list.parent_path()); }, true, ""},
      {"no file", [](const fs::path&) {}, true, ""},
      {"a folder in its place", [](const fs::path& list) { fs::create_directory(list); }, false,
       "Is a directory (os error 21)"},
      {"a link to a missing file",
       [](const fs::path& list) { fs::create_symlink(list.parent_path() / "dotfiles" / "mimeapps.list", list); },
       false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::path root = qvtest::test_home() / "list-read";
    // The root is wiped for each case, so a folder or link planted by one case cannot affect the
    // next.
    fs::remove_all(root);
    fs::path data = root / "data", config = root / "config", list = config / "mimeapps.list";
    fs::create_directories(config);
    c.plant(list);
    ::testing::internal::CaptureStderr();
    // Only the data folder is searched for existing handlers.
    auto r = register_scheme_handler(OPTIONS, "/opt/q/quorvane-desktop", data, config, {data});
    std::string said = ::testing::internal::GetCapturedStderr();
    // The result is ok in every case: an unreadable list does not fail registration.
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(fs::is_regular_file(data / "applications" / OPTIONS.desktop_entry_id)) << c.name;
    if (c.written) {
      // The first read only decides whether the second may be dereferenced; a missing list
      // compares as empty.
      EXPECT_EQ(qv::read_whole_file(list).ok() ? *qv::read_whole_file(list) : "", ours) << c.name;
      EXPECT_EQ(said, "") << c.name;
    } else {
      // The message is HANDLER_LIST_UNREADABLE filled with the list path, the system's error text
      // and the scheme, followed by one newline.
      EXPECT_EQ(said, qv::format_text(HANDLER_LIST_UNREADABLE, {list.string(), c.error, "quorvane"}) + "\n")
          << c.name;
      // symlink_status does not follow the link, so this checks that the folder or link itself was
      // not replaced by a regular file.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(list))) << c.name;
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(config)) left.push_back(e.path().filename().string());
      // No temporary file may be left in the config folder beside the untouched path.
      EXPECT_EQ(left, std::vector<std::string>{"mimeapps.list"}) << c.name << ": nothing beside it";
    }
  }
}

// An icon is cosmetic: a theme folder that cannot be written is named and skipped, the other
// sizes are installed, and the entry and the handler are registered all the same.
TEST(DeepLink, IconsThatCannotBeWrittenAreSkipped) {
  // Each case puts a regular file where a folder is needed: first the whole icons folder, then
  // only the 128x128 size folder.
  for (const char* blocked : {"icons", "icons/hicolor/128x128"}) {
    fs::path root = qvtest::test_home() / "icons-blocked";
    fs::remove_all(root);
    fs::path data = root / "data", config = root / "config";
    fs::create_directories((data / blocked).parent_path());
    // The parent is created first, so the blocking file lands at the exact path.
    std::ofstream(data / blocked) << "a file where a folder should be";
    ::testing::internal::CaptureStderr();
    auto r = register_scheme_handler(launcher_options(), "/opt/q/quorvane-desktop", data, config, {data});
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok()) << blocked << ": " << r.error();
    auto entry = qv::read_whole_file(data / "applications" / OPTIONS.desktop_entry_id);
    // The entry still names the icon even when no icon file could be installed.
    EXPECT_TRUE(entry.ok() && entry->find("\nIcon=app.quorvane.desktop\n") != std::string::npos) << blocked;
    EXPECT_EQ(default_application(qv::read_whole_file(config / "mimeapps.list").ok()
                                      ? *qv::read_whole_file(config / "mimeapps.list") : "",
                                  "x-scheme-handler/quorvane"),
              std::optional<std::string>(OPTIONS.desktop_entry_id))
        << blocked;
    // One line, naming the first icon that was left out.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // rfind from position 0 is a prefix test: the message must begin with the tag and the hicolor
    // path.
    EXPECT_EQ(said.rfind("[deep-link] the icon " + data.string() + "/icons/hicolor/", 0), 0u) << said;
    EXPECT_NE(said.find("is not installed: Not a directory"), std::string::npos) << said;
  }
  // Only the 128 px folder blocked: the other sizes are there.
  fs::path hicolor = qvtest::test_home() / "icons-blocked" / "data" / "icons" / "hicolor";
  // The root is not wiped after the loop, so these checks see what the second case, with only
  // 128x128 blocked, left behind.
  EXPECT_TRUE(fs::is_regular_file(hicolor / "32x32/apps/app.quorvane.desktop.png"));
  EXPECT_TRUE(fs::is_regular_file(hicolor / "256x256/apps/app.quorvane.desktop.png"));
}

// The entry as GLib launches it (gio launch): a program path with the characters an Exec line
// must quote starts with the link as its one argument; a path holding "%", which GLib cannot
// launch, writes nothing and is refused in one line.
TEST(DeepLink, GioLaunchesTheEntryOrNothingIsWritten) {
  fs::path root = qvtest::test_home() / "launch";
  // The folder name combines a space, both quote kinds, $, a backquote, a backslash, & and ;, so
  // the entry's quoting must survive GLib's own launch.
  fs::path bundle = root / "My Apps" / "it's \"q\" $HOME `x` \\ & ;";
  fs::create_directories(bundle);
  fs::path exe = bundle / "quorvane-desktop";
  fs::path args = root / "args";
  // The script writes each argument it receives on its own line into args, so that file shows
  // exactly what gio passed.
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\n";
  fs::permissions(exe, fs::perms::owner_all);
  fs::path data = root / "data", config = root / "config";
  ASSERT_TRUE(register_scheme_handler(launcher_options(), exe, data, config).ok());
  fs::path entry = data / "applications" / OPTIONS.desktop_entry_id;
  // Only the leading "0:" is compared, so anything after it in the result does not matter.
  EXPECT_EQ(run_command("gio launch '" + entry.string() + "' quorvane://workspace/abc").substr(0, 2), "0:");
  // gio may return before the program has run, so this polls for up to 100 × 50 ms, five seconds
  // in all, for the args file.
  for (int i = 0; i < 100 && !fs::exists(args); ++i) usleep(50 * 1000);
  auto got = qv::read_whole_file(args);
  EXPECT_EQ(got.ok() ? *got : std::string(), "quorvane://workspace/abc\n");

  // A path holding % cannot be named in Exec, so registration must fail before it creates either
  // folder.
  fs::path odd = root / "100%" / "quorvane-desktop";
  fs::path odd_data = root / "odd-data", odd_config = root / "odd-config";
  auto r = register_scheme_handler(launcher_options(), odd, odd_data, odd_config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the application is not added to the desktop's menus nor made the quorvane: link handler: "
                       "its path holds \"%\", which a desktop entry cannot name: " + odd.string());
  EXPECT_FALSE(fs::exists(odd_data));
  EXPECT_FALSE(fs::exists(odd_config));
  // exec_path_problem describes why a path cannot be named, such as bytes that are not valid
  // UTF-8, and returns nothing for a plain path.
  EXPECT_EQ(exec_path_problem("/opt/\xff/q"), std::optional<std::string>("is not valid UTF-8"));
  EXPECT_EQ(exec_path_problem("/opt/q"), std::nullopt);
}

// With register_with_desktop on, merely starting the app writes the entry. It is found through the
// harness's XDG_DATA_HOME, and its Exec line must name the resolved running executable, quoted as
// quote_exec_argument quotes it.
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
