#pragma once
// The access policy of the command bridge: which command keys a page may call, from which kind
// of page (the application's own pages or a page of a named remote origin) and in which
// window; plus the opener's URL scope.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/manifests.h"
#include "support/result.h"
#include "support/url.h"
#include "support/url_pattern.h"

namespace qv::config {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* OPENER_NOT_ALLOWED = "Not allowed to open url {}{}";

// A glob over window or page labels: "*" any run, "?" one character, "[...]" a class ("[!...]"
// negated), "\" escapes the next character. Keeps its source text.
class GlobPattern {
 public:
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  friend Result<GlobPattern> compile_glob_pattern(std::string_view text);
  std::string text_;
};
Result<GlobPattern> compile_glob_pattern(std::string_view text);

struct LocalPage {};
struct RemoteOrigin {
  std::string text;                           // the URL-pattern text, an origin here
  std::shared_ptr<const UrlPattern> matcher;  // shared by copies of the entry
};
using CallerContext = std::variant<LocalPage, RemoteOrigin>;

Result<RemoteOrigin> compile_url_pattern(std::string_view text);

struct CommandAccessEntry {
  CallerContext context;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> page_patterns;
  std::optional<std::uint64_t> scope_key;
};

struct AccessScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// A cache the window shell's facilities may keep per scope; empty when the policy is built.
struct ScopeStateStore {
  std::mutex lock;
  std::map<std::string, nlohmann::json> values;
};

using CommandTable = std::map<std::string, std::vector<CommandAccessEntry>>;

struct AccessPolicy {
  ManifestMap manifests;
  CommandTable command_access;
  CommandTable command_denials;
  std::map<std::uint64_t, AccessScope> entry_scopes;
  std::map<std::string, AccessScope> component_scopes;
  std::map<std::uint64_t, std::unique_ptr<ScopeStateStore>> entry_scope_states;
  std::unique_ptr<ScopeStateStore> component_scope_state;
  bool app_commands_checked = true;
};

// The application's one capability: the grants it takes, for which windows and callers.
struct CapabilityGrant {
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> remote_origins;
  std::vector<std::string> grants;
};
// Its remote origins are app_url and, in a development build only, dev_app_url.
CapabilityGrant application_capability(std::string_view app_url,
                                       std::optional<std::string_view> dev_app_url);

// Builds the policy from the manifests and the application's capability. A window pattern or
// origin text that does not compile throws ConfigurationError.
AccessPolicy build_access_policy(ManifestMap manifests, const CapabilityGrant& capability);

// The calling page as admission sees it.
struct Caller {
  bool local = false;    // one of the application's own pages
  std::string page_url;  // the page's current URL
  std::optional<UrlComponents> components;  // its parts; none when it is not a URL
};
// A page is one of the application's own when its scheme, host and port equal those of the
// frontend URL; every other page (and a text that is not a URL) is a remote caller.
Caller classify_caller(const Url& frontend_url, std::string_view page_url);

// Admission of one page command: the entries of command_access that match the caller, in
// list order (pointing into the policy), or nothing when the command is not granted (denials
// are consulted first). Commands of the application (bare keys) from a local page pass
// unchecked only while app_commands_checked is false.
struct Admission {
  bool admitted = false;
  std::vector<const CommandAccessEntry*> entries;
};
Admission admit_command(const AccessPolicy& policy, const Caller& caller, const std::string& key,
                        const std::string& window_label, const std::string& page_label);

// The bridge's admission function; it shares the policy, so it stays valid however the record
// that holds the policy moves. The lookups run under a lock of its own, released before the
// function returns.
using AdmissionCheck = std::function<bool(const std::string& key, const std::string& window_label,
                                          const std::string& page_url)>;
AdmissionCheck make_admission(std::shared_ptr<const AccessPolicy> policy, const Url& frontend_url);

// OPENER_URL_SCOPE: the scope of the opener component as a whole (its entry of
// component_scopes), which bounds the URLs that pages may have opened in the system browser.
const AccessScope& opener_url_scope(const AccessPolicy& policy);

// The opener's check before it opens a URL: allowed when the URL matches the "url" pattern of
// an allow value of the scope and of no deny value. Refused with OPENER_NOT_ALLOWED, the URL
// and, when a program was requested, " with " and the program.
Result<void> check_opener_url(const AccessScope& scope, std::string_view url,
                              const std::optional<std::string>& with);

}  // namespace qv::config
