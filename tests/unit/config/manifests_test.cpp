/*
 * Checks the permission manifests that build_manifests returns: their names and order, grant
 * counts, grant and default-set order, and the rule that ties grant ids to commands. It then
 * checks expand_grant_reference, which turns references such as "dialog:allow-confirm" into
 * "<component>|<command>" keys and collects any scopes along the way. Last, it checks map_insert's
 * return value.
 */
#include "config/manifests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace qv::config {
namespace {

using ::testing::ElementsAre;

class ManifestsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test gets its own newly built map.
  ManifestMap m = build_manifests();
  // Returns grant ids in the map's iteration order. m.at throws on an unknown manifest name.
  std::vector<std::string> grant_ids(const std::string& manifest) {
    std::vector<std::string> out;
    for (const auto& [id, g] : m.at(manifest).grants) out.push_back(id);
    return out;
  }
  // Keeps only the command keys; the scopes in the expansion are dropped. Errors from the
  // expansion still throw.
  std::vector<std::string> keys_of(const std::string& reference) {
    ExpandedGrants e;
    expand_grant_reference(m, reference, e);
    return e.command_keys;
  }
};

TEST_F(ManifestsTest, NamesCountsAndOrder) {
  std::vector<std::string> names;
  size_t grants = 0;
  for (const auto& [name, manifest] : m) {
    names.push_back(name);
    grants += manifest.grants.size();
    EXPECT_TRUE(manifest.named_sets.empty()) << name;
    EXPECT_FALSE(manifest.scope_schema.has_value()) << name;
  }
  // The expected order sorts byte by byte: '_' comes before lower-case letters, and "core" comes
  // before "core:app" because it is a prefix of it.
  EXPECT_THAT(names, ElementsAre("__app-acl__", "autostart", "core", "core:app", "core:event",
                                 "core:image", "core:menu", "core:path", "core:resources",
                                 "core:tray", "core:webview", "core:window", "deep-link", "dialog",
                                 "notifications", "opener", "updater", "window-state"));
  // This is the sum of the grants column below: 24 + 6 + 0 + 30 + ... + 6 = 437.
  EXPECT_EQ(grants, 437u);
  struct Count {
    const char* name;
    size_t grants, default_set;
  } counts[] = {{"__app-acl__", 24, 0}, {"autostart", 6, 3},      {"core", 0, 9},
                {"core:app", 30, 8},    {"core:event", 8, 4},     {"core:image", 10, 5},
                {"core:menu", 44, 22},  {"core:path", 16, 8},     {"core:resources", 2, 1},
                {"core:tray", 24, 12},  {"core:webview", 36, 4},  {"core:window", 156, 28},
                {"deep-link", 8, 1},    {"dialog", 10, 3},        {"notifications", 42, 21},
                {"opener", 7, 3},       {"updater", 8, 4},        {"window-state", 6, 3}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    const auto& manifest = m.at(c.name);
    EXPECT_EQ(manifest.grants.size(), c.grants);
    // A zero here means "not checked". "__app-acl__" has no default set, and its absence is
    // checked separately.
    if (c.default_set) {
      ASSERT_TRUE(manifest.default_set.has_value());
      EXPECT_EQ(manifest.default_set->grants.size(), c.default_set);
    }
  }
  // A lookup of "core" finds the manifest without grants, not "core:app".
  EXPECT_TRUE(m.at("core").grants.empty());
}

TEST_F(ManifestsTest, GrantOrderAndDefaultSetOrder) {
  auto events = grant_ids("core:event");
  EXPECT_THAT(events, ElementsAre("allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten",
                                  "deny-emit", "deny-emit-to", "deny-listen", "deny-unlisten"));
  // std::find gives end() for a missing id, so a missing `b` makes this true, and two missing ids
  // make it false.
  auto before = [](const std::vector<std::string>& ids, const std::string& a, const std::string& b) {
    return std::find(ids.begin(), ids.end(), a) < std::find(ids.begin(), ids.end(), b);
  };
  auto n = grant_ids("notifications");
  // Being a prefix, "allow-cancel" sorts before "allow-cancel-all".
  EXPECT_TRUE(before(n, "allow-cancel", "allow-cancel-all"));
  auto menu = grant_ids("core:menu");
  EXPECT_TRUE(before(menu, "allow-remove", "allow-remove-at"));
  EXPECT_TRUE(before(menu, "allow-text", "deny-append"));
  EXPECT_THAT(grant_ids("opener"),
              ElementsAre("allow-default-urls", "allow-open-path", "allow-open-url",
                          "allow-reveal-item-in-dir", "deny-open-path", "deny-open-url",
                          "deny-reveal-item-in-dir"));
  // A default set keeps its listed order, not sorted order: "allow-enable" comes before
  // "allow-disable".
  EXPECT_THAT(m.at("autostart").default_set->grants,
              ElementsAre("allow-enable", "allow-disable", "allow-is-enabled"));
  EXPECT_THAT(m.at("updater").default_set->grants,
              ElementsAre("allow-check", "allow-download", "allow-install", "allow-download-and-install"));
  EXPECT_EQ(m.at("core:menu").default_set->grants.front(), "allow-new");
  EXPECT_EQ(m.at("core:app").default_set->grants[2], "allow-ui-shell-version");
  // Core's default set lists other manifests' sets. That is how it has 9 entries while core itself
  // has 0 grants.
  EXPECT_EQ(m.at("core").default_set->grants.front(), "core:path:default");
}

TEST_F(ManifestsTest, GrantsFollowTheIdentifierRuleExceptFive) {
  size_t outside = 0;
  for (const auto& [name, manifest] : m) {
    for (const auto& [id, g] : manifest.grants) {
      SCOPED_TRACE(name + " " + id);
      EXPECT_EQ(g.identifier, id);
      EXPECT_FALSE(g.description.has_value());
      EXPECT_FALSE(g.denied_scope.has_value());
      EXPECT_FALSE(g.platforms.has_value());
      EXPECT_FALSE(g.version.has_value());
      // rfind with position 0 is a starts-with test. Any id without "allow-" is treated as a deny
      // grant.
      bool allow = id.rfind("allow-", 0) == 0;
      const auto& cmds = allow ? g.allowed_commands : g.denied_commands;
      const auto& other = allow ? g.denied_commands : g.allowed_commands;
      EXPECT_TRUE(other.empty());
      // A grant that follows the rule names exactly one command, matches grant_identifier for it,
      // and carries no allowed scope. Every other grant counts toward the five.
      if (cmds.size() == 1 && grant_identifier(allow, cmds[0]) == id) {
        EXPECT_FALSE(g.allowed_scope.has_value());
      } else {
        ++outside;
      }
    }
  }
  EXPECT_EQ(outside, 5u);
  const auto& dialog = m.at("dialog").grants;
  EXPECT_THAT(dialog.at("allow-ask").allowed_commands, ElementsAre("message"));
  EXPECT_THAT(dialog.at("deny-confirm").denied_commands, ElementsAre("message"));
  const auto& urls = m.at("opener").grants.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  ASSERT_TRUE(urls.allowed_scope.has_value());
  EXPECT_EQ(urls.allowed_scope->size(), 4u);
  // The scope-only URL grant has no matching deny grant.
  EXPECT_EQ(m.at("opener").grants.count("deny-default-urls"), 0u);
}

TEST_F(ManifestsTest, AbsentAndEmptyStayApart) {
  // An absent default set (nullopt) must stay distinct from one that is present but empty.
  EXPECT_FALSE(m.at("__app-acl__").default_set.has_value());
  for (const auto& [name, manifest] : m) {
    if (!manifest.default_set) continue;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_TRUE(manifest.default_set->description.empty());
  }
  EXPECT_FALSE(m.at("opener").grants.at("allow-default-urls").denied_scope.has_value());
}

TEST_F(ManifestsTest, GrantReferencesExpand) {
  // Core's default expands through its nine member sets to 92 keys.
  auto core = keys_of("core:default");
  EXPECT_EQ(core.size(), 92u);
  std::set<std::string> components;
  // A key is "<component>|<command>". Cutting it at '|' gives the component, and the std::set
  // removes duplicates and sorts them.
  for (const auto& k : core) components.insert(k.substr(0, k.find('|')));
  EXPECT_THAT(components, ElementsAre("plugin:app", "plugin:event", "plugin:image", "plugin:menu",
                                      "plugin:path", "plugin:resources", "plugin:tray",
                                      "plugin:webview", "plugin:window"));
  EXPECT_THAT(keys_of("dialog:allow-confirm"), ElementsAre("plugin:dialog|message"));
  EXPECT_THAT(keys_of("dialog:allow-message"), ElementsAre("plugin:dialog|message"));
  EXPECT_THAT(keys_of("core:window:allow-show"), ElementsAre("plugin:window|show"));
  // A reference without a manifest prefix expands to a bare command key, with no "plugin:"
  // component.
  EXPECT_THAT(keys_of("allow-folder-uploads-add"), ElementsAre("folder_uploads_add"));
  EXPECT_THAT(keys_of("autostart:default"),
              ElementsAre("plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"));
  ExpandedGrants opener;
  expand_grant_reference(m, "opener:default", opener);
  // The opener default yields only two command keys. Its URL grant adds scope entries under
  // "opener" and no command.
  EXPECT_THAT(opener.command_keys, ElementsAre("plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"));
  ASSERT_EQ(opener.allowed_scopes.count("opener"), 1u);
  EXPECT_EQ(opener.allowed_scopes.at("opener").size(), 4u);
  EXPECT_TRUE(opener.denied_scopes.empty());
  // An unknown grant, an unknown manifest, a manifest with no default set, and an unknown bare
  // grant each throw ConfigurationError.
  for (const char* bad : {"core:window:allow-fly", "nothing:default", "__app-acl__:default", "allow-fly"}) {
    ExpandedGrants e;
    EXPECT_THROW(expand_grant_reference(m, bad, e), ConfigurationError) << bad;
  }
}

// The first insert returns nothing. A repeat insert returns the old value, stores the new one, and
// leaves one entry.
TEST(MapInsert, HandsBackThePreviousValueAndKeepsTheKey) {
  std::map<std::string, int> map;
  EXPECT_FALSE(map_insert(map, std::string("a"), 1).has_value());
  auto previous = map_insert(map, std::string("a"), 2);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, 1);
  EXPECT_EQ(map.at("a"), 2);
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace qv::config
