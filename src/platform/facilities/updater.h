#pragma once
// The updater facility: reads the update manifest, downloads and verifies update packages,
// installs them over the application bundle and restarts the application.
//
//   auto updater = open_updater(ctx);                        // from the facility's settings
//   auto found = co_await check_for_update(*updater);        // nothing, a release, or an error
//   auto bytes = co_await download_update(**found);          // signature verified
//   auto done = install_update(**found, std::move(*bytes));  // blocks the calling thread
//   restart_app(ctx);                                        // does not return
//
// Every failure is an error value whose text update_error_text gives.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/plugin.h"
#include "platform/runtime.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/semver.h"

namespace qv::platform {

inline constexpr const char* UPDATER_COMPONENT = "updater";

inline constexpr const char* NO_ENDPOINTS = "Updater does not have any endpoints set.";
inline constexpr const char* NO_RELEASE_JSON = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* DOWNLOAD_STATUS_FAILED = "`Download request failed with status: {}`";
// An endpoint that is not a URL once its variables are filled in ({} = the text).
inline constexpr const char* ENDPOINT_NOT_A_URL = "invalid URL: {}";
// Settings the facility refuses while the application is built.
inline constexpr const char* UPDATER_SETTINGS_INVALID = "the updater settings are invalid: {}";

// The text of the "user-agent" header of every request.
inline constexpr const char* UPDATER_USER_AGENT = "quorvane-updater/1.0";

// This build's platform: the package is looked up under "<target>-<arch>-<bundle type>", then
// "<target>-<arch>".
inline constexpr const char* UPDATER_TARGET = "darwin";
inline constexpr const char* UPDATER_ARCH = "x86_64";
inline constexpr const char* UPDATER_BUNDLE_TYPE = "app";

// How the facility works beyond its settings. The application keeps the defaults; tests
// shorten the bounds and point the facility at bundles of their own.
struct UpdaterOptions {
  // Bounds on every request: the connection (TLS handshake included) and a transfer that
  // receives nothing at all. A download that keeps moving has no time limit.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  // The running executable; none = the process's own (/proc/self/exe, read when the facility
  // is set up, before any install can move it).
  std::optional<std::filesystem::path> executable;
  // Runs during an install right before the new bundle moves in (where the file system has no
  // exchanging rename: after the old bundle was moved aside).
  std::function<void()> before_move_in;
};

// settings: the "updater" entry of the configuration's facility settings ({"endpoints": [...],
// "pubkey": "..."}). A setting the facility refuses makes build_app fail: endpoints that are
// not a list of https URLs, a public key that is not a text.
std::shared_ptr<Plugin> make_updater_plugin(nlohmann::json settings);
std::shared_ptr<Plugin> make_updater_plugin(nlohmann::json settings, UpdaterOptions options);

// An updater set up for one check.
struct Updater {
  std::vector<std::string> endpoints;
  std::string public_key;
  UpdaterOptions options;
  SemanticVersion current_version;
  std::filesystem::path bundle_path;
};

// A newer release, as check_for_update found it; download_update and install_update take it.
struct AvailableUpdate {
  SemanticVersion current_version;
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;
  std::string manifest_text;  // the manifest as received
  std::string public_key;
  UpdaterOptions options;
  std::filesystem::path bundle_path;
};

// A new updater from the facility's settings and the running version (app_settings().version,
// a semantic version). Errors: NO_ENDPOINTS; "Failed to determine updater package extract
// path." when the executable lies in no bundle; the I/O error when its path is unknown.
// Without the facility registered this is a fatal programming error.
Result<Updater> open_updater(const AppContext& ctx);

// The manifest of the first endpoint that gives one, and the release it offers when that is
// newer than the running version. The requests run on the blocking pool.
Awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(const Updater& updater);

// The whole package in one byte vector, its signature and signed version verified.
Awaitable<Result<qv::Bytes>> download_update(const AvailableUpdate& update);

// Replaces the application bundle on disk with the package's bundle, on the calling thread;
// nothing restarts. The bytes are released when it returns.
Result<void> install_update(const AvailableUpdate& update, qv::Bytes bytes);

// Runs the application's leaving clean-up on the UI thread, starts the executable that the
// bundle's Info.plist names with this process's arguments, and ends this process with status
// 0 (also when the start failed).
[[noreturn]] void restart_app(const AppContext& ctx);

// The message text of an updater error.
std::string update_error_text(const Error& error);

}  // namespace qv::platform
