/*
 * Turns a compiled-in table of 18 manifests into the permission manifests the access policy is
 * built from, and resolves grant references against them. build_manifests gives each manifest its
 * optional "default" set from the table, an "allow-" and a "deny-" grant for every command, and
 * the irregular grants from extra_grants. expand_grant_reference then walks a reference, recursing
 * through default sets, and collects the command keys of allowed commands and scope values per
 * component. grant_identifier, command_key and component_of fix the naming both halves rely on.
 */
#include "config/manifests.h"

#include <algorithm>
#include <initializer_list>

namespace qv::config {
namespace {

// One manifest as data: its default set in the set's own order and its commands in byte order.
// Each command has an "allow-" and a "deny-" grant; `extra` lists the grants outside that rule.
struct ManifestData {
  // Key in the resulting ManifestMap, e.g. "core:window"; scopes and command keys use it without a
  // leading "core:".
  const char* name;
  // False only for the application's own manifest, so a bare "default" reference throws "has no
  // default set".
  bool has_default_set;
  // Copied as they stand into the default GrantSet; expansion prefixes the entries that have no
  // ":" with this manifest's name.
  std::initializer_list<const char*> default_set;
  std::initializer_list<const char*> commands;
};

// "core" has no commands and a default set made only of other manifests' default sets, so it adds
// no grants of its own.
const ManifestData MANIFESTS[] = {
    {APP_MANIFEST, false, {},
     {"app_update_check", "app_update_ready", "app_update_restart", "app_version",
      "focus_main_window", "folder_uploads_add", "folder_uploads_done", "folder_uploads_list",
      "folder_uploads_pending", "folder_uploads_read", "folder_uploads_remove",
      "folder_uploads_retarget"}},
    {"autostart", true, {"allow-enable", "allow-disable", "allow-is-enabled"},
     {"disable", "enable", "is_enabled"}},
    {"core", true,
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"},
     {}},
    {"core:app", true,
     {"allow-version", "allow-name", "allow-ui-shell-version", "allow-identifier",
      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
      "allow-supports-multiple-windows"},
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "ui_shell_version",
      "version"}},
    {"core:event", true, {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
     {"emit", "emit_to", "listen", "unlisten"}},
    {"core:image", true,
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"},
     {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"core:menu", true,
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
      "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
      "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
      "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked", "allow-set-checked", "allow-set-icon"},
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"core:path", true,
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
      "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"},
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"core:resources", true, {"allow-close"}, {"close"}},
    {"core:tray", true,
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template",
      "allow-set-show-menu-on-left-click"},
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"core:webview", true,
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"},
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
      "webview_position", "webview_show", "webview_size"}},
    {"core:window", true,
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
      "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
      "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
      "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
      "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
      "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
      "allow-scene-identifier", "allow-internal-toggle-maximize"},
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
      "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
      "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
      "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
      "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
      "unminimize"}},
    {"deep-link", true, {"allow-get-current"},
     {"get_current", "is_registered", "register", "unregister"}},
    {"dialog", true, {"allow-message", "allow-save", "allow-open"}, {"message", "open", "save"}},
    {"notifications", true,
     {"allow-is-permission-granted", "allow-request-permission",
      "allow-register-for-push-notifications", "allow-unregister-for-push-notifications",
      "allow-notify", "allow-register-action-types", "allow-register-listener",
      "allow-remove-listener", "allow-cancel", "allow-cancel-all", "allow-get-pending",
      "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show",
      "allow-batch", "allow-list-channels", "allow-delete-channel", "allow-create-channel",
      "allow-permission-state", "allow-set-click-listener-active"},
     {"batch", "cancel", "cancel_all", "check_permissions", "create_channel", "delete_channel",
      "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
      "permission_state", "register_action_types", "register_for_push_notifications",
      "register_listener", "remove_active", "remove_listener", "request_permission",
      "set_click_listener_active", "show", "unregister_for_push_notifications"}},
    {"opener", true, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
     {"open_path", "open_url", "reveal_item_in_dir"}},
    {"updater", true,
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"},
     {"check", "download", "download_and_install", "install"}},
    {"window-state", true,
     {"allow-filename", "allow-restore-state", "allow-save-window-state"},
     {"filename", "restore_state", "save_window_state"}},
};

// The URL patterns the opener may open without asking for a program.
const char* const OPENER_DEFAULT_URLS[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Carries exactly one command, in allowed_commands when allow is true and in denied_commands
// otherwise; scopes, platforms and version stay unset.
CommandGrant command_grant(std::string identifier, bool allow, const std::string& command) {
  CommandGrant g;
  g.identifier = std::move(identifier);
  (allow ? g.allowed_commands : g.denied_commands).push_back(command);
  return g;
}

// The grants of one manifest that do not follow the one-pair-per-command rule.
std::vector<CommandGrant> extra_grants(const std::string& manifest) {
  // Empty for every manifest except "dialog" and "opener".
  std::vector<CommandGrant> out;
  if (manifest == "dialog") {
    // Asking and confirming are message dialogs with other buttons.
    for (const char* id : {"ask", "confirm"}) {
      // Gives allow-ask, deny-ask, allow-confirm and deny-confirm, all on the "message" command,
      // so allowing ask yields the key of message.
      out.push_back(command_grant(std::string("allow-") + id, true, "message"));
      out.push_back(command_grant(std::string("deny-") + id, false, "message"));
    }
  } else if (manifest == "opener") {
    // allow-default-urls carries no command, only an allowed scope of four {"url": pattern}
    // objects in OPENER_DEFAULT_URLS order; since the opener's default set names it, expanding
    // "opener:default" adds those four values.
    CommandGrant g;
    g.identifier = "allow-default-urls";
    g.allowed_scope.emplace();
    for (const char* url : OPENER_DEFAULT_URLS) {
      nlohmann::json value = nlohmann::json::object();
      value["url"] = url;
      g.allowed_scope->push_back(std::move(value));
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::string component_of(const std::string& manifest) {
  // rfind from position 0 can only match at the start, so this is a prefix test: "core:window"
  // gives "window", "dialog" stays "dialog".
  return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
}

}  // namespace

std::string grant_identifier(bool allow, const std::string& command) {
  std::string id = allow ? "allow-" : "deny-";
  // Only underscores change: "is_enabled" gives "allow-is-enabled" or "deny-is-enabled".
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::string command_key(const std::string& manifest, const std::string& command) {
  // The application's commands keep their bare name, e.g. "app_version"; ("core:window",
  // "set_title") gives "plugin:window|set_title".
  if (manifest == APP_MANIFEST) return command;
  return "plugin:" + component_of(manifest) + "|" + command;
}

ManifestMap build_manifests() {
  ManifestMap manifests;
  for (const ManifestData& data : MANIFESTS) {
    AccessManifest m;
    // Without a default set, default_set stays empty and any "<name>:default" reference throws.
    if (data.has_default_set) {
      GrantSet set;
      set.identifier = "default";
      for (const char* g : data.default_set) set.grants.emplace_back(g);
      m.default_set = std::move(set);
    }
    // Extra grants first, then each command's allow- grant, then each deny- grant; stored order
    // ends up by identifier in byte order, as the map keys it.
    std::vector<CommandGrant> grants = extra_grants(data.name);
    for (bool allow : {true, false})
      for (const char* c : data.commands)
        grants.push_back(command_grant(grant_identifier(allow, c), allow, c));
    std::sort(grants.begin(), grants.end(),
              [](const CommandGrant& a, const CommandGrant& b) { return a.identifier < b.identifier; });
    for (auto& g : grants) {
      // The key is a separate copy because map_insert builds the new entry from key and then
      // value; passing g.identifier itself would move its text out before the grant is moved in,
      // leaving the stored grant's identifier emptied.
      std::string id = g.identifier;
      map_insert(m.grants, std::move(id), std::move(g));
    }
    // map_insert replaces a key already present, so a repeated manifest name would keep only its
    // last table entry.
    map_insert(manifests, std::string(data.name), std::move(m));
  }
  return manifests;
}

void expand_grant_reference(const ManifestMap& manifests, const std::string& reference,
                            ExpandedGrants& into) {
  // Splitting at the last ":" lets manifest names contain ":": "core:path:default" gives manifest
  // "core:path" and grant "default"; "allow-version" alone goes to the application's manifest.
  auto colon = reference.rfind(':');
  std::string manifest_name = colon == std::string::npos ? APP_MANIFEST : reference.substr(0, colon);
  std::string grant = colon == std::string::npos ? reference : reference.substr(colon + 1);
  auto m = manifests.find(manifest_name);
  if (m == manifests.end())
    throw ConfigurationError("grant reference \"" + reference + "\" names no manifest");
  // A default set expands its entries in listed order: "core:app:default" becomes
  // "core:app:allow-version", "core:app:allow-name" and so on, while "core" recurses into each
  // "core:*:default" in turn.
  if (grant == "default") {
    if (!m->second.default_set)
      throw ConfigurationError("manifest \"" + manifest_name + "\" has no default set");
    for (const std::string& entry : m->second.default_set->grants)
      expand_grant_reference(manifests,
                             entry.find(':') == std::string::npos ? manifest_name + ":" + entry : entry,
                             into);
    return;
  }
  auto g = m->second.grants.find(grant);
  if (g == m->second.grants.end())
    throw ConfigurationError("grant reference \"" + reference + "\" names no grant");
  // Only allowed_commands add keys, so a deny- grant adds none; duplicates are kept, e.g.
  // "dialog:allow-ask" and "dialog:allow-message" each add "plugin:dialog|message".
  for (const std::string& command : g->second.allowed_commands)
    into.command_keys.push_back(command_key(manifest_name, command));
  // Scopes are grouped by component, so "opener:allow-default-urls" adds its four values under
  // "opener".
  const std::string component = component_of(manifest_name);
  if (g->second.allowed_scope)
    for (const auto& v : *g->second.allowed_scope) into.allowed_scopes[component].push_back(v);
  if (g->second.denied_scope)
    for (const auto& v : *g->second.denied_scope) into.denied_scopes[component].push_back(v);
}

}  // namespace qv::config
