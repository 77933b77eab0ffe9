#pragma once
// The application's compiled configuration as one read-only record, built once at start-up on
// the configuration thread from compiled-in constants.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/access_policy.h"
#include "config/settings.h"
#include "support/semver.h"
#include "support/url.h"

namespace qv::config {

// The table of files compiled into the program: content by path, the content hashes that
// apply to every page and the content hashes by page. Empty in this application.
struct AssetTable {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;

  const std::vector<std::uint8_t>* get(std::string_view path) const;
  const std::vector<std::string>* hashes_for_page(std::string_view page) const;
};

// 8-bit RGBA pixels that live as long as the program.
struct Image {
  const std::uint8_t* rgba = nullptr;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppSection {
  bool expose_global_api = true;
  std::vector<std::string> windows;  // none declared: the main window is made in code
  std::optional<std::string> security_policy;
  std::optional<std::string> dev_security_policy;
  std::map<std::string, std::string> headers;
  std::vector<std::string> capabilities;  // none: the access policy is complete by itself
  std::optional<std::string> tray_icon;
  std::optional<std::string> isolation_page;
};

struct BuildSection {
  Url development_url;  // DEV_APP_URL followed by "/"
  Url frontend_url;     // APP_URL followed by "/"
};

struct DiskImageLayout {
  std::uint32_t window_width = 660, window_height = 400;
  std::int32_t app_x = 180, app_y = 170;
  std::int32_t applications_link_x = 480, applications_link_y = 170;
};

struct BundleSection {
  std::vector<std::string> icons;
  std::string minimum_macos_version;
  DiskImageLayout disk_image;
  // Extra files per packaging format (bundle, disk image, Debian, RPM): none.
  std::array<std::map<std::string, std::string>, 4> files;
};

struct AppSettings {
  std::optional<std::string> schema;
  std::string display_name;
  std::string binary_name;
  std::string version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  std::map<std::string, nlohmann::json> plugin_settings;
};

struct PackageMetadata {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct EmbeddedContext {
  AppSettings settings;
  std::unique_ptr<AssetTable> assets;
  std::optional<Image> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> tray_icon;
  PackageMetadata package;
  std::shared_ptr<const AccessPolicy> access_policy;  // never null
  std::optional<std::vector<std::string_view>> global_api_scripts;
};

// The icon files for packaging, in order; the first is the default window icon.
inline constexpr std::array<std::string_view, 5> BUNDLE_ICON_PATHS = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The page scripts put into every page while the global page interface is on: the core of
// the interface, then the scripts of the start-at-login, deep-link, dialog, opener, updater
// and window-state facilities. The entries point at texts compiled into the program, so the
// list is usable from the first moment (even while globals are still being initialised).
extern const std::array<const std::string_view*, 7> GLOBAL_API_SCRIPTS;

// The texts the record is built from. compiled_texts() gives the program's constants.
struct ConfigTexts {
  std::string_view product_name;
  std::string_view product_version;
  std::string_view bundle_identifier;
  std::string_view app_url;
  std::string_view dev_app_url;
  std::string_view deep_link_scheme;
  std::vector<std::string_view> update_endpoints;
  std::string_view update_public_key;
  // A development build: the access policy also grants dev_app_url (which is parsed either way).
  bool development_origin = false;
};
ConfigTexts compiled_texts();

// Builds the whole record into out from texts, taking over the asset table. A text that does
// not parse throws ConfigurationError; out is then left empty.
void build_embedded_context_from(const ConfigTexts& texts, std::optional<EmbeddedContext>& out,
                                 AssetTable& assets);
// The same from the program's constants.
void build_embedded_context(std::optional<EmbeddedContext>& out, AssetTable& assets);
// The configuration thread's entry.
void build_embedded_context_entry(std::optional<EmbeddedContext>& out, AssetTable& assets);

// The fixed line written to standard error when the configuration cannot be built, and the
// exit status that follows it.
inline constexpr std::string_view CONFIGURATION_FAILED_LINE =
    "quorvane desktop: failed to create the application context from the compiled configuration";
inline constexpr int CONFIGURATION_FAILED_STATUS = 101;
inline constexpr const char* THREAD_START_FAILED = "unable to create thread with 8MiB stack";
inline constexpr std::size_t CONFIGURATION_STACK_SIZE = 8 * 1024 * 1024;

using ConfigurationBody = std::function<void(std::optional<EmbeddedContext>&, AssetTable&)>;

// Runs body (build_embedded_context_entry by default) on a thread of its own with an 8 MiB
// stack and waits for it. A thread that cannot be started ends the process with
// THREAD_START_FAILED; a body that fails ends it with CONFIGURATION_FAILED_LINE; both with
// exit status 101, before any window exists.
EmbeddedContext run_configuration_thread(AssetTable assets,
                                         const ConfigurationBody& body = build_embedded_context_entry);

// The command bridge's admission function over the record's policy.
AdmissionCheck make_admission(const EmbeddedContext& context);

}  // namespace qv::config
