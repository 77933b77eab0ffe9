/*
 * Builds an AccessPolicy from the capability and grant manifests, and answers admission and opener
 * checks against it. build_access_policy turns grant references into sorted, distinct command keys
 * and gives each key one entry per caller context, carrying the capability's window globs.
 * admit_command consults command_denials before command_access for a Caller that classify_caller
 * derives from the page URL. make_admission wraps this for the bridge behind a shared lock, and
 * check_opener_url tests URLs against the opener component's allow and deny values.
 */
#include "config/access_policy.h"

#include <algorithm>

#include "support/text.h"

namespace qv::config {
namespace {

// Glob matching with backtracking over the last "*".
bool glob_match(std::string_view p, std::string_view s) {
  // star is the index of the last "*" and resume the text position up to which it absorbs; npos
  // means no star yet. Example: "a*c" on "abbc" fails "c" against "b" twice, each retry absorbing
  // one more character, then matches at index 3.
  size_t pi = 0, si = 0, star = std::string_view::npos, resume = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = si;
      continue;
    }
    if (pi < p.size()) {
      size_t next = pi;
      bool ok = false;
      if (p[pi] == '?') {
        ok = true;
        next = pi + 1;
      } else if (p[pi] == '[') {
        // The closing "]" is searched from one past the first member, so "[]a]" is the class of
        // "]" and "a".
        bool negate = p[pi + 1] == '!';
        size_t start = pi + 1 + (negate ? 1 : 0);
        size_t end = p.find(']', start + 1);
        bool in = false;
        for (size_t k = start; k < end; ++k) {
          // A range needs a member after the "-" inside the class; in "[a-]" the "-" is last and
          // literal, so the class is "a" and "-". Ranges compare inclusively.
          if (k + 2 < end && p[k + 1] == '-') {
            in = in || (s[si] >= p[k] && s[si] <= p[k + 2]);
            k += 2;
          } else {
            in = in || s[si] == p[k];
          }
        }
        ok = in != negate;
        next = end + 1;
      } else if (p[pi] == '\\') {
        // An escaped character is compared literally, so "\*" matches only "*".
        ok = s[si] == p[pi + 1];
        next = pi + 2;
      } else {
        ok = s[si] == p[pi];
        next = pi + 1;
      }
      if (ok) {
        pi = next;
        ++si;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    si = ++resume;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Stars left over after the text ends match empty runs; any other leftover pattern character
  // fails the match.
  return pi == p.size();
}

bool entry_matches(const CommandAccessEntry& e, const Caller& caller, const std::string& window,
                   const std::string& page) {
  // A LocalPage entry admits only local callers; a RemoteOrigin entry admits only remote callers
  // whose URL parsed and whose components its pattern accepts.
  bool context = std::visit(
      [&](const auto& ctx) {
        using T = std::decay_t<decltype(ctx)>;
        if constexpr (std::is_same_v<T, LocalPage>) {
          return caller.local;
        } else {
          return !caller.local && caller.components && ctx.matcher->matches(*caller.components);
        }
      },
      e.context);
  if (!context) return false;
  // Any page pattern or any window pattern may then admit; an entry with both lists empty matches
  // nothing.
  for (const auto& p : e.page_patterns)
    if (p.matches(page)) return true;
  for (const auto& p : e.window_patterns)
    if (p.matches(window)) return true;
  return false;
}

std::vector<const CommandAccessEntry*> matching(const CommandTable& table, const std::string& key,
                                                const Caller& caller, const std::string& window,
                                                const std::string& page) {
  // Pointers into the table's vectors; a key absent from the table gives an empty list.
  std::vector<const CommandAccessEntry*> kept;
  auto it = table.find(key);
  if (it == table.end()) return kept;
  for (const auto& e : it->second)
    if (entry_matches(e, caller, window, page)) kept.push_back(&e);
  return kept;
}

// A compile failure becomes a ConfigurationError carrying the pattern text, which escapes
// build_access_policy.
GlobPattern glob_or_throw(std::string_view text) {
  auto g = compile_glob_pattern(text);
  if (!g) throw ConfigurationError("window pattern \"" + std::string(text) + "\": " + g.error());
  return std::move(g).value();
}

RemoteOrigin origin_or_throw(std::string_view text) {
  auto o = compile_url_pattern(text);
  if (!o) throw ConfigurationError("origin pattern \"" + std::string(text) + "\": " + o.error());
  return std::move(o).value();
}

}  // namespace

bool GlobPattern::matches(std::string_view label) const { return glob_match(text_, label); }

// Checks only the syntax glob_match relies on and stores the text unchanged; matching reparses it
// on every call.
Result<GlobPattern> compile_glob_pattern(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) return make_error("a \"\\\" ends the pattern");
    } else if (text[i] == '[') {
      // start skips an optional "!"; for "[!]" start is 2 and no "]" follows index 3, so it is
      // refused.
      size_t start = i + 1 + (i + 1 < text.size() && text[i + 1] == '!' ? 1 : 0);
      size_t end = text.find(']', start + 1);
      if (start >= text.size() || end == std::string_view::npos)
        return make_error("unclosed \"[\"");
      i = end;
    }
  }
  GlobPattern g;
  g.text_ = std::string(text);
  return g;
}

Result<RemoteOrigin> compile_url_pattern(std::string_view text) {
  auto pattern = UrlPattern::compile(text);
  if (!pattern) return make_error(pattern.error());
  return RemoteOrigin{std::string(text), std::make_shared<const UrlPattern>(std::move(pattern).value())};
}

CapabilityGrant application_capability(std::string_view app_url,
                                       std::optional<std::string_view> dev_app_url) {
  CapabilityGrant c;
  c.windows = {MAIN_WINDOW_LABEL};
  c.local = true;
  c.remote_origins = {std::string(app_url)};
  if (dev_app_url) c.remote_origins.emplace_back(*dev_app_url);
  c.grants = {"core:default",
              "core:window:allow-show",
              "core:window:allow-start-dragging",
              "autostart:default",
              "notifications:default",
              "opener:default"};
  for (const char* command :
       {"app_update_check", "app_update_ready", "app_update_restart", "app_version",
        "focus_main_window", "folder_uploads_add", "folder_uploads_done", "folder_uploads_list",
        "folder_uploads_pending", "folder_uploads_read", "folder_uploads_remove",
        "folder_uploads_retarget"})
    c.grants.push_back(grant_identifier(true, command));
  return c;
}

AccessPolicy build_access_policy(ManifestMap manifests, const CapabilityGrant& capability) {
  ExpandedGrants expanded;
  for (const auto& reference : capability.grants)
    expand_grant_reference(manifests, reference, expanded);
  // Keys granted by several references collapse to one, so each key below is inserted once.
  std::vector<std::string> keys = std::move(expanded.command_keys);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  AccessPolicy policy;
  for (const std::string& key : keys) {
    std::vector<CommandAccessEntry> entries;
    entries.reserve((capability.local ? 1 : 0) + capability.remote_origins.size());
    // Window globs are compiled anew for every entry, so each entry owns its copies; a bad pattern
    // throws before any policy is returned.
    auto windows = [&] {
      std::vector<GlobPattern> out;
      for (const auto& w : capability.windows) out.push_back(glob_or_throw(w));
      return out;
    };
    // The local entry comes first, then one per remote origin in capability order; with no page
    // patterns, only the window label can admit.
    if (capability.local) entries.push_back({LocalPage{}, windows(), {}, std::nullopt});
    for (const auto& origin : capability.remote_origins) {
      RemoteOrigin context = origin_or_throw(origin);
      entries.push_back({std::move(context), windows(), {}, std::nullopt});
    }
    // Every key occurs once, so nothing is ever handed back.
    map_insert(policy.command_access, std::string(key), std::move(entries));
  }
  // Scope values are appended per component; a component named only in denials still gets an entry
  // with an empty allow list.
  for (auto& [component, values] : expanded.allowed_scopes) {
    auto& scope = policy.component_scopes[component];
    for (auto& v : values) scope.allow.push_back(std::move(v));
  }
  for (auto& [component, values] : expanded.denied_scopes) {
    auto& scope = policy.component_scopes[component];
    for (auto& v : values) scope.deny.push_back(std::move(v));
  }
  for (const auto& [key, scope] : policy.entry_scopes)
    policy.entry_scope_states.emplace(key, std::make_unique<ScopeStateStore>());
  policy.component_scope_state = std::make_unique<ScopeStateStore>();
  policy.app_commands_checked = true;
  policy.manifests = std::move(manifests);
  return policy;
}

Caller classify_caller(const Url& frontend_url, std::string_view page_url) {
  Caller caller;
  caller.page_url = std::string(page_url);
  auto page = parse_url(page_url);
  // An unparsable page URL stays remote with no components, so it matches no entry of either kind.
  if (!page) return caller;
  caller.local = page->record.scheme == frontend_url.record.scheme &&
                 page->record.host == frontend_url.record.host &&
                 page->record.port == frontend_url.record.port;
  caller.components = url_components(*page);
  return caller;
}

Admission admit_command(const AccessPolicy& policy, const Caller& caller, const std::string& key,
                        const std::string& window_label, const std::string& page_label) {
  Admission out;
  bool granted = false;
  // Any matching denial leaves granted false without consulting the grants.
  if (matching(policy.command_denials, key, caller, window_label, page_label).empty()) {
    out.entries = matching(policy.command_access, key, caller, window_label, page_label);
    granted = !out.entries.empty();
  }
  // Keys with the "plugin:" prefix and remote callers are always checked; only a bare key from a
  // local page depends on app_commands_checked.
  bool checked = key.rfind("plugin:", 0) == 0 || !caller.local || policy.app_commands_checked;
  out.admitted = granted || !checked;
  // A refusal returns no entries; an unchecked admission keeps whatever matched, possibly nothing.
  if (!out.admitted) out.entries.clear();
  return out;
}

AdmissionCheck make_admission(std::shared_ptr<const AccessPolicy> policy, const Url& frontend_url) {
  // Every copy of the returned function shares this mutex, so all copies serialize on one lock.
  auto lock = std::make_shared<std::mutex>();
  return [policy = std::move(policy), frontend = frontend_url, lock](
             const std::string& key, const std::string& window_label, const std::string& page_url) {
    Caller caller = classify_caller(frontend, page_url);
    std::lock_guard<std::mutex> hold(*lock);
    // One page per window: the page carries its window's label.
    return admit_command(*policy, caller, key, window_label, window_label).admitted;
  };
}

const AccessScope& opener_url_scope(const AccessPolicy& policy) {
  // std::map::at throws std::out_of_range when no grant gave the opener component a scope.
  return policy.component_scopes.at("opener");
}

Result<void> check_opener_url(const AccessScope& scope, std::string_view url,
                              const std::optional<std::string>& with) {
  // An allow value counts only with a string "url"; when a program is requested, it also needs an
  // "app" string equal to it.
  auto matches = [&](const std::vector<nlohmann::json>& values, const std::string& href) {
    for (const auto& v : values) {
      auto u = v.find("url");
      if (u == v.end() || !u->is_string()) continue;
      // A value that names no program does not admit a request for one.
      auto app = v.find("app");
      if (with && (app == v.end() || !app->is_string() || *app != *with)) continue;
      if (wildcard_match(u->get<std::string>(), href)) return true;
    }
    return false;
  };
  auto parsed = parse_url(url);
  // An unparsable URL is refused; matching uses the serialized href, not the text as given.
  if (parsed) {
    std::string href = parsed->href();
    bool denied = false;
    // Every deny value is tested; one match refuses the URL whatever the allow list holds.
    for (const auto& v : scope.deny) {
      auto u = v.find("url");
      if (u != v.end() && u->is_string() && wildcard_match(u->get<std::string>(), href)) denied = true;
    }
    if (!denied && matches(scope.allow, href)) return {};
  }
  // Without a requested program the second placeholder is empty, so the message ends at the URL.
  return make_error(format_text(OPENER_NOT_ALLOWED, {url, with ? " with " + *with : std::string()}));
}

}  // namespace qv::config
