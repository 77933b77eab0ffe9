#pragma once
// Permission manifests: for each component that offers commands to pages, the named grants
// through which each command can be allowed or denied, and its "default" grant set.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::config {

// A compiled-in constant that does not parse or resolve. Fatal to the configuration thread.
struct ConfigurationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct GrantSet {
  std::string identifier;   // "default"
  std::string description;  // empty
  // Grant identifiers of the same manifest, or qualified references to other manifests'
  // sets ("core:path:default"), in the set's own order.
  std::vector<std::string> grants;
};

struct CommandGrant {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint32_t> version;
};

struct AccessManifest {
  std::optional<GrantSet> default_set;
  std::map<std::string, CommandGrant> grants;
  std::map<std::string, GrantSet> named_sets;
  std::optional<nlohmann::json> scope_schema;
};

// Manifest name to manifest, in byte order of the name.
using ManifestMap = std::map<std::string, AccessManifest>;

// The application's own manifest, whose grants are named by bare identifiers.
inline constexpr const char* APP_MANIFEST = "__app-acl__";

// Inserts value under key and hands back what the key held before, if anything; a key that
// was present keeps its stored text.
template <class Map, class Key, class Value>
std::optional<typename Map::mapped_type> map_insert(Map& map, Key&& key, Value&& value) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(std::forward<Key>(key), std::forward<Value>(value));
    return std::nullopt;
  }
  std::optional<typename Map::mapped_type> previous(std::move(it->second));
  it->second = std::forward<Value>(value);
  return previous;
}

// The 18 manifests of the application and of the platform's components.
ManifestMap build_manifests();

// The grant identifier of a command: "allow-" or "deny-" and the name with "_" turned to "-".
std::string grant_identifier(bool allow, const std::string& command);

// What a grant reference stands for: every command key it allows (in the order met) and the
// allowed scope values per component. A reference is "<manifest>:<grant>" split at the last
// ":", "<manifest>:default" for a default set, or a bare grant of the application's manifest.
// Throws ConfigurationError for a reference that names nothing.
struct ExpandedGrants {
  std::vector<std::string> command_keys;
  std::map<std::string, std::vector<nlohmann::json>> allowed_scopes;  // by component
  std::map<std::string, std::vector<nlohmann::json>> denied_scopes;
};
void expand_grant_reference(const ManifestMap& manifests, const std::string& reference,
                            ExpandedGrants& into);

// The command key of a manifest's command: the bare name for the application's manifest,
// else "plugin:<component>|<command>" with the component the name without "core:".
std::string command_key(const std::string& manifest, const std::string& command);

}  // namespace qv::config
