/*
 * Checks the access policy built from the plugin manifests and the application capability that
 * grants the web origin and the development origin. The fixture builds one const policy per suite
 * and every fixture test reads it. admitted() turns each case into a single key, window label and
 * page URL decision through make_admission. The tests cover the stored order and shape of command
 * entries, the opener scope, how the caller's kind picks an entry, which bad patterns or grants
 * are fatal, glob label matching and opener URL checks.
 */
#include "config/access_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"

namespace qv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Origins carry no trailing slash. Tests append "/" or a path where a page URL is needed, and the
// remote entries are expected to hold exactly these texts.
const std::string APP = "https://app.example.test";
// Cases below use other ports, schemes and address forms of this loopback origin to show that only
// this exact text matches.
const std::string DEV = "http://localhost:5177";

// names is taken by value, so the copy is prefixed and returned. For example,
// group("plugin:event|", {"emit"}) yields {"plugin:event|emit"}.
std::vector<std::string> group(const std::string& prefix, std::vector<std::string> names) {
  for (auto& n : names) n = prefix + n;
  return names;
}

// The 132 keys pages may call, in stored order.
std::vector<std::string> expected_keys() {
  // Bare application commands come first, then the plugin groups in alphabetical order, each
  // sorted by name. The comparison is element by element, so moving any name here fails the order
  // test.
  std::vector<std::vector<std::string>> groups = {
      {"app_update_check", "app_update_ready", "app_update_restart", "app_version",
       "focus_main_window", "folder_uploads_add", "folder_uploads_done", "folder_uploads_list",
       "folder_uploads_pending", "folder_uploads_read", "folder_uploads_remove",
       "folder_uploads_retarget"},
      group("plugin:app|", {"bundle_type", "identifier", "name", "register_listener",
                            "remove_listener", "supports_multiple_windows", "ui_shell_version",
                            "version"}),
      group("plugin:autostart|", {"disable", "enable", "is_enabled"}),
      group("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}),
      group("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}),
      group("plugin:menu|",
            {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
             "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
             "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
             "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
             "set_text", "text"}),
      group("plugin:notifications|",
            {"batch", "cancel", "cancel_all", "check_permissions", "create_channel",
             "delete_channel", "get_active", "get_pending", "is_permission_granted",
             "list_channels", "notify", "permission_state", "register_action_types",
             "register_for_push_notifications", "register_listener", "remove_active",
             "remove_listener", "request_permission", "set_click_listener_active", "show",
             "unregister_for_push_notifications"}),
      group("plugin:opener|", {"open_url", "reveal_item_in_dir"}),
      group("plugin:path|", {"basename", "dirname", "extname", "is_absolute", "join",
                             "normalize", "resolve", "resolve_directory"}),
      group("plugin:resources|", {"close"}),
      group("plugin:tray|", {"get_by_id", "new", "remove_by_id", "set_icon",
                             "set_icon_as_template", "set_icon_with_as_template", "set_menu",
                             "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                             "set_tooltip", "set_visible"}),
      group("plugin:webview|", {"get_all_webviews", "internal_toggle_devtools",
                                "webview_position", "webview_size"}),
      group("plugin:window|",
            {"activity_name", "available_monitors", "current_monitor", "cursor_position",
             "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
             "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
             "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
             "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
             "outer_position", "outer_size", "primary_monitor", "scale_factor",
             "scene_identifier", "show", "start_dragging", "theme", "title"}),
  };
  // Flattening keeps group order and then name order, giving 12+8+3+4+5+22+21+2+8+1+12+4+30 = 132
  // keys.
  std::vector<std::string> keys;
  for (auto& g : groups) keys.insert(keys.end(), g.begin(), g.end());
  return keys;
}

// The policy and the parsed frontend URL are static and built once per suite, so every fixture
// test reads the same const policy.
class AccessPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // make_admission gets the shared_ptr to this policy here, while the embedded-context tests
    // hand it the whole record instead.
    policy_ = std::make_shared<const AccessPolicy>(
        build_access_policy(build_manifests(), application_capability(APP, DEV)));
    // *frontend_ is dereferenced without a check in admitted() and in the caller tests, so parsing
    // this constant must succeed. classify_caller compares page URLs against it to decide whether
    // a caller is local.
    frontend_ = parse_url(APP + "/");
  }
  // Drops the suite's reference to the policy once all fixture tests have run.
  static void TearDownTestSuite() { policy_.reset(); }
  static bool admitted(const std::string& key, const std::string& window, const std::string& url) {
    // A new admission function is built on every call and applied at once. The result is true only
    // when the key exists and the window label and page URL fit one of its entries.
    return make_admission(policy_, *frontend_)(key, window, url);
  }
  static inline std::shared_ptr<const AccessPolicy> policy_;
  static inline std::optional<Url> frontend_;
};

// Iterating command_access yields keys in stored order, so this checks membership and order
// together. The size assert also guards the expected list itself.
TEST_F(AccessPolicyTest, CommandAccessHoldsExactlyTheGrantedKeysInStoredOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : policy_->command_access) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAreArray(expected_keys()));
  ASSERT_EQ(keys.size(), 132u);
}

// Each key has three entries in a fixed order: the local page, the web origin, then the
// development origin. All three are tied to window "main", with no page patterns and no scope key.
TEST_F(AccessPolicyTest, EveryKeyHasTheSameThreeEntries) {
  for (const auto& [key, entries] : policy_->command_access) {
    SCOPED_TRACE(key);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<LocalPage>(entries[0].context));
    ASSERT_TRUE(std::holds_alternative<RemoteOrigin>(entries[1].context));
    ASSERT_TRUE(std::holds_alternative<RemoteOrigin>(entries[2].context));
    EXPECT_EQ(std::get<RemoteOrigin>(entries[1].context).text, APP);
    EXPECT_EQ(std::get<RemoteOrigin>(entries[2].context).text, DEV);
    for (const auto& e : entries) {
      ASSERT_EQ(e.window_patterns.size(), 1u);
      EXPECT_EQ(e.window_patterns[0].text(), "main");
      EXPECT_TRUE(e.page_patterns.empty());
      EXPECT_FALSE(e.scope_key.has_value());
    }
  }
  // Every entry compiled its own matcher; copies of an entry share it.
  const auto& a = policy_->command_access.at("app_version");
  const auto& b = policy_->command_access.at("plugin:window|show");
  // Matchers are compared as pointers, so they are equal only when the same compiled object is
  // referenced.
  EXPECT_NE(std::get<RemoteOrigin>(a[1].context).matcher, std::get<RemoteOrigin>(b[1].context).matcher);
  CommandAccessEntry copy = a[1];
  EXPECT_EQ(std::get<RemoteOrigin>(copy.context).matcher, std::get<RemoteOrigin>(a[1].context).matcher);
}

// No denials and no per-entry scopes exist, the component scope state is present but empty, and
// application commands are checked. Only one component scope is expected.
TEST_F(AccessPolicyTest, ScopesDenialsAndFlag) {
  EXPECT_TRUE(policy_->command_denials.empty());
  EXPECT_TRUE(policy_->entry_scopes.empty());
  EXPECT_TRUE(policy_->entry_scope_states.empty());
  ASSERT_NE(policy_->component_scope_state, nullptr);
  EXPECT_TRUE(policy_->component_scope_state->values.empty());
  EXPECT_TRUE(policy_->app_commands_checked);
  ASSERT_EQ(policy_->component_scopes.size(), 1u);
  const AccessScope& opener = opener_url_scope(*policy_);
  // ElementsAre demands this exact order of {url: pattern} objects: mailto, tel, http, https.
  EXPECT_THAT(opener.allow, ElementsAre(nlohmann::json{{"url", "mailto:*"}}, nlohmann::json{{"url", "tel:*"}},
                                        nlohmann::json{{"url", "http://*"}}, nlohmann::json{{"url", "https://*"}}));
  EXPECT_TRUE(opener.deny.empty());
  // The manifest count is fixed, so adding or dropping a plugin manifest changes this expectation.
  EXPECT_EQ(policy_->manifests.size(), 18u);
}

// The window label must equal "main" exactly, and the page URL must belong to one of the two
// origins. Keys must match exactly, case included, and only granted keys pass, even where a
// manifest defines the command.
TEST_F(AccessPolicyTest, AdmissionByWindowOriginAndKey) {
  struct Case {
    const char* key;
    const char* window;
    std::string url;
    bool admitted;
  } cases[] = {
      // The web origin at any path, query or fragment, in window "main" only.
      {"plugin:window|show", "main", APP + "/", true},
      {"plugin:window|show", "main", APP + "/deep/path?x=1#frag", true},
      {"plugin:window|show", "main", APP, true},
      {"plugin:window|show", "other", APP + "/", false},
      {"plugin:window|show", "Main", APP + "/", false},
      {"plugin:window|show", "", APP + "/", false},
      {"folder_uploads_list", "main", APP + "/library", true},
      {"folder_uploads_list", "settings", APP + "/library", false},
      // The development origin.
      {"focus_main_window", "main", DEV + "/", true},
      {"plugin:notifications|notify", "main", DEV + "/a?b#c", true},
      {"plugin:notifications|notify", "popup", DEV + "/", false},
      // Other origins: plain http on the host, www, loopback by address or on another port.
      {"focus_main_window", "main", "http://app.example.test/", false},
      {"focus_main_window", "main", "https://www.app.example.test/", false},
      {"focus_main_window", "main", "http://127.0.0.1:5177/", false},
      {"focus_main_window", "main", "http://[::1]:5177/", false},
      {"focus_main_window", "main", "http://localhost:5178/", false},
      {"focus_main_window", "main", "http://localhost/", false},
      {"focus_main_window", "main", "https://localhost:5177/", false},
      {"focus_main_window", "main", "https://app.example.test:8443/", false},
      {"focus_main_window", "main", "https://app.example.test.evil.test/", false},
      // Local data pages such as the boot and offline pages.
      {"focus_main_window", "main", "data:text/html,<p>boot</p>", false},
      {"plugin:window|start_dragging", "main", "data:text/html;base64,PHA+", false},
      {"focus_main_window", "main", "about:blank", false},
      {"focus_main_window", "main", "", false},
      // Keys: exact and case-sensitive; unknown names refused before any dispatcher.
      {"Focus_Main_Window", "main", APP + "/", false},
      {"plugin:Window|show", "main", APP + "/", false},
      {"plugin:window|Show", "main", APP + "/", false},
      {"no_such_command", "main", APP + "/", false},
      {"plugin:window", "main", APP + "/", false},
      {"", "main", APP + "/", false},
      // Commands that the manifests define but the capability does not grant.
      {"plugin:opener|open_path", "main", APP + "/", false},
      {"plugin:opener|open_url", "main", APP + "/", true},
      {"plugin:opener|reveal_item_in_dir", "main", APP + "/", true},
      {"plugin:window|close", "main", APP + "/", false},
      {"plugin:window|set_title", "main", APP + "/", false},
      {"plugin:window|hide", "main", APP + "/", false},
      {"plugin:window|internal_toggle_maximize", "main", APP + "/", true},
      {"plugin:webview|create_webview_window", "main", APP + "/", false},
      {"plugin:app|app_hide", "main", APP + "/", false},
      {"plugin:app|ui_shell_version", "main", APP + "/", true},
      {"plugin:deep-link|get_current", "main", APP + "/", false},
      {"plugin:dialog|message", "main", APP + "/", false},
      {"plugin:dialog|open", "main", APP + "/", false},
      {"plugin:updater|check", "main", APP + "/", false},
      {"plugin:updater|download_and_install", "main", APP + "/", false},
      {"plugin:window-state|save_window_state", "main", APP + "/", false},
      {"plugin:autostart|enable", "main", APP + "/", true},
  };
  // Each failure names the key, the window and the URL, so the failing case can be found in the
  // table.
  for (const auto& c : cases)
    EXPECT_EQ(admitted(c.key, c.window, c.url), c.admitted)
        << c.key << " from window \"" << c.window << "\" at " << c.url;
}

// A local caller matches only the local-page entry. A remote caller matches only the entry whose
// origin text equals its own origin, so exactly one entry is reported each time.
TEST_F(AccessPolicyTest, CallerKindDecidesTheMatchingEntry) {
  auto local = classify_caller(*frontend_, APP + "/login?next=1");
  EXPECT_TRUE(local.local);
  // The last argument is the page label. The entries carry no page patterns, so any label is
  // accepted.
  auto a = admit_command(*policy_, local, "plugin:window|show", "main", "any-page-label");
  ASSERT_TRUE(a.admitted);
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LocalPage>(a.entries[0]->context));

  auto dev = classify_caller(*frontend_, DEV + "/");
  EXPECT_FALSE(dev.local);
  auto d = admit_command(*policy_, dev, "app_version", "main", "main");
  ASSERT_TRUE(d.admitted);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(std::get<RemoteOrigin>(d.entries[0]->context).text, DEV);

  // The web origin's text as a remote caller (a page the shell does not count as its own,
  // which cannot happen with this frontend) is still matched by the second entry.
  Caller remote_app = classify_caller(*parse_url("https://elsewhere.test/"), APP + "/x");
  auto r = admit_command(*policy_, remote_app, "app_version", "main", "main");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(std::get<RemoteOrigin>(r.entries[0]->context).text, APP);

  // An unknown key gives admitted false and an empty entry list.
  auto refused = admit_command(*policy_, local, "no_such_command", "main", "main");
  EXPECT_FALSE(refused.admitted);
  EXPECT_TRUE(refused.entries.empty());
}

// With app_commands_checked cleared, a bare key from a local page is admitted even though it is
// absent from command_access and comes from window "other". Plugin keys are still checked against
// the policy, and remote callers are still refused.
TEST_F(AccessPolicyTest, UncheckedApplicationCommandsFromLocalPages) {
  // A separate policy is built because the suite's shared one is const and must keep the flag set
  // for the other tests.
  AccessPolicy p = build_access_policy(build_manifests(), application_capability(APP, DEV));
  p.app_commands_checked = false;
  Caller local = classify_caller(*frontend_, APP + "/");
  Caller dev = classify_caller(*frontend_, DEV + "/");
  EXPECT_TRUE(admit_command(p, local, "anything_bare", "other", "other").admitted);
  EXPECT_FALSE(admit_command(p, local, "plugin:window|close", "main", "main").admitted);
  EXPECT_FALSE(admit_command(p, dev, "anything_bare", "main", "main").admitted);
}

// Each tuple spoils one pattern: a parameter segment in the web origin, a parenthesised group in
// the development origin, or an unclosed bracket in the window label. Each must make
// build_access_policy throw.
TEST(CompileConstants, BadWindowOrOriginPatternIsFatal) {
  for (auto [app, dev, window] :
       {std::tuple{"https://app.example.test/:id", DEV.c_str(), "main"},
        std::tuple{APP.c_str(), "http://localhost:5177/(x)", "main"},
        std::tuple{APP.c_str(), DEV.c_str(), "ma[in"}}) {
    CapabilityGrant c = application_capability(app, dev);
    // windows is overwritten, so the tuple's label becomes the only window pattern. For the first
    // two tuples it is the valid "main".
    c.windows = {window};
    EXPECT_THROW(build_access_policy(build_manifests(), c), ConfigurationError) << app << " " << dev << " " << window;
  }
  CapabilityGrant unknown = application_capability(APP, DEV);
  // An unknown permission identifier in the grants is fatal too, not ignored.
  unknown.grants.push_back("core:window:allow-fly");
  EXPECT_THROW(build_access_policy(build_manifests(), unknown), ConfigurationError);
}

// The cases show this glob syntax: * matches any run of characters including none, ? matches one
// character, [..] is a set with ranges and ! negation, and a backslash escapes. Matching is
// case-sensitive. An unclosed set or a trailing backslash fails to compile.
TEST(GlobPattern, Labels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},    {"main", "main2", false}, {"main", "MAIN", false},
      {"main*", "main-2", true}, {"m?in", "main", true},   {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false}, {"*", "", true},         {"\\*", "*", true},
      {"\\*", "x", false},       {"a*b*c", "abxc", true},  {"[a-c]x", "bx", true},
  };
  for (const auto& c : cases) {
    auto g = compile_glob_pattern(c.pattern);
    // ASSERT stops the test before g is dereferenced when a pattern does not compile.
    ASSERT_TRUE(g.ok()) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
  EXPECT_FALSE(compile_glob_pattern("[abc").ok());
  EXPECT_FALSE(compile_glob_pattern("abc\\").ok());
}

TEST(OpenerScope, OnlyAllowedSchemesOpen) {
  AccessPolicy p = build_access_policy(build_manifests(), application_capability(APP, DEV));
  // This is not a fixture test, so it builds its own policy. at() throws std::out_of_range if no
  // opener scope exists.
  const AccessScope& scope = p.component_scopes.at("opener");
  // The upper-case scheme still passes the lower-case https pattern.
  for (const char* url : {"https://example.com/", "http://example.com/a?b", "mailto:a@example.com",
                          "tel:+15551234", "HTTPS://Example.com"})
    EXPECT_TRUE(check_opener_url(scope, url, std::nullopt).ok()) << url;
  // A refusal carries a fixed message that names the URL and, when a program was asked for, adds
  // "with" and the program.
  struct Refused {
    const char* url;
    std::optional<std::string> with;
    const char* error;
  } refused[] = {
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"ftp://example.com/", std::nullopt, "Not allowed to open url ftp://example.com/"},
      {"quorvane://open", std::nullopt, "Not allowed to open url quorvane://open"},
      {"not a url", std::nullopt, "Not allowed to open url not a url"},
      // A program was asked for, which no allowed value names.
      {"https://example.com/", "firefox", "Not allowed to open url https://example.com/ with firefox"},
      {"file:///x", "/bin/sh", "Not allowed to open url file:///x with /bin/sh"},
  };
  for (const auto& r : refused) {
    auto result = check_opener_url(scope, r.url, r.with);
    ASSERT_FALSE(result.ok()) << r.url;
    EXPECT_EQ(result.error(), r.error);
  }
  // The deny entry is added to a copy, so the policy's own scope is unchanged. The blocked host is
  // refused even though the https allow pattern covers it, while other https URLs still pass.
  AccessScope with_deny = scope;
  with_deny.deny.push_back({{"url", "https://blocked.test/*"}});
  EXPECT_FALSE(check_opener_url(with_deny, "https://blocked.test/x", std::nullopt).ok());
  EXPECT_TRUE(check_opener_url(with_deny, "https://fine.test/x", std::nullopt).ok());
}

}  // namespace
}  // namespace qv::config
