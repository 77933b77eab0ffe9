/*
 * Builds the application's one configuration record from compiled-in texts and runs that build on
 * its own thread with an 8 MiB stack. run_configuration_thread hands a ThreadJob to
 * configuration_thread_main, which calls the body (by default build_embedded_context_entry,
 * reaching build_embedded_context_from through compiled_texts) and turns a ConfigurationError or
 * an empty result into a failure flag. The caller reads the job only after pthread_join, then
 * either moves the record out or ends the process with status 101.
 */
#include "config/embedded_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/window_icon.h"
#include "facility_js.h"
#include "page_js.h"

namespace qv::config {
namespace {

Url parse_or_throw(const std::string& text, const char* what) {
  auto url = parse_url(text);
  if (!url) throw ConfigurationError(std::string(what) + " \"" + text + "\" is not a URL");
  return std::move(*url);
}

// A string_view need not end in a nul, so "%.*s" prints exactly size() bytes, followed by a
// newline, before exiting with CONFIGURATION_FAILED_STATUS.
[[noreturn]] void fail_start_up(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::exit(CONFIGURATION_FAILED_STATUS);
}

// Shared by the calling thread and the configuration thread; the caller reads result and failed
// only after pthread_join has returned, so no lock guards them.
struct ThreadJob {
  const ConfigurationBody* body;
  AssetTable* assets;
  std::optional<EmbeddedContext> result;
  bool failed = false;
};

void* configuration_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "qv-config");
  try {
    (*job->body)(job->result, *job->assets);
  } catch (const ConfigurationError&) {
    // Everything built so far has been released while the error travelled here.
    job->result.reset();
    job->failed = true;
  } catch (...) {
    // Exhausted memory or a programming error: the process ends at once.
    std::terminate();
  }
  // A body that returns normally without filling result is also a failure, so whenever failed
  // stays false, result holds a value.
  if (!job->result) job->failed = true;
  return nullptr;
}

}  // namespace

const std::array<const std::string_view*, 7> GLOBAL_API_SCRIPTS = {
    &qv::embedded::page_js::core_js,
    &qv::embedded::facility_js::autostart_js,
    &qv::embedded::facility_js::deep_link_js,
    &qv::embedded::facility_js::dialog_js,
    &qv::embedded::facility_js::opener_js,
    &qv::embedded::facility_js::updater_js,
    &qv::embedded::facility_js::window_state_js,
};

// The map's key type is std::string, so the view is copied into a string for the lookup; the
// pointer refers into the map and is null for an absent path.
const std::vector<std::uint8_t>* AssetTable::get(std::string_view path) const {
  auto it = files.find(std::string(path));
  return it == files.end() ? nullptr : &it->second;
}

const std::vector<std::string>* AssetTable::hashes_for_page(std::string_view page) const {
  auto it = page_hashes.find(std::string(page));
  return it == page_hashes.end() ? nullptr : &it->second;
}

ConfigTexts compiled_texts() {
  return {PRODUCT_NAME,
          PRODUCT_VERSION,
          BUNDLE_IDENTIFIER,
          APP_URL,
          DEV_APP_URL,
          DEEP_LINK_SCHEME,
          std::vector<std::string_view>(UPDATE_ENDPOINTS.begin(), UPDATE_ENDPOINTS.end()),
          UPDATE_PUBLIC_KEY,
          DEVELOPMENT_ORIGIN};
}

void build_embedded_context_from(const ConfigTexts& t, std::optional<EmbeddedContext>& out,
                                 AssetTable& assets) {
  // Emptied first, so a throw from any parse or from the policy build below leaves out empty; the
  // record is emplaced only at the very end.
  out.reset();
  // Identity.
  AppSettings settings;
  settings.display_name = std::string(t.product_name);
  settings.binary_name = std::string(t.product_name);
  settings.version = std::string(t.product_version);
  settings.identifier = std::string(t.bundle_identifier);

  // App and build sections.
  settings.app.expose_global_api = true;
  // The "/" is appended before parsing, so a text T is parsed as T followed by "/"; a failure
  // names "the development URL" or "the release URL".
  settings.build.development_url =
      parse_or_throw(std::string(t.dev_app_url) + "/", "the development URL");
  settings.build.frontend_url = parse_or_throw(std::string(t.app_url) + "/", "the release URL");

  // Bundle section: packaging information only.
  settings.bundle.icons.assign(BUNDLE_ICON_PATHS.begin(), BUNDLE_ICON_PATHS.end());
  settings.bundle.minimum_macos_version = "10.13";

  // Facility settings, each value built from the inside out.
  nlohmann::json schemes = nlohmann::json::array({std::string(t.deep_link_scheme)});
  nlohmann::json desktop = nlohmann::json::object();
  desktop["schemes"] = std::move(schemes);
  nlohmann::json deep_link = nlohmann::json::object();
  deep_link["desktop"] = std::move(desktop);
  settings.plugin_settings.emplace("deep-link", std::move(deep_link));
  nlohmann::json endpoints = nlohmann::json::array();
  for (auto e : t.update_endpoints) endpoints.push_back(std::string(e));
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = std::string(t.update_public_key);
  settings.plugin_settings.emplace("updater", std::move(updater));

  auto boxed_assets = std::make_unique<AssetTable>(assets);

  PackageMetadata package;
  package.name = std::string(t.product_name);
  {
    std::string version_text(t.product_version);
    auto version = parse_semver(version_text);
    if (!version)
      throw ConfigurationError("the version \"" + version_text + "\": " + version.error());
    package.version = std::move(version).value();
  }
  package.authors = PACKAGE_AUTHORS;
  package.description = PACKAGE_DESCRIPTION;
  package.package_name = PACKAGE_NAME;

  // The policy always grants app_url; dev_app_url reaches application_capability only when
  // development_origin is set.
  auto policy = std::make_shared<const AccessPolicy>(
      build_access_policy(build_manifests(), application_capability(
                               t.app_url, t.development_origin ? std::optional(t.dev_app_url) : std::nullopt)));

  std::vector<std::string_view> scripts;
  for (const std::string_view* script : GLOBAL_API_SCRIPTS) scripts.push_back(*script);

  out.emplace(EmbeddedContext{
      std::move(settings),
      std::move(boxed_assets),
      Image{WINDOW_ICON_RGBA.data(), WINDOW_ICON_RGBA.size(), WINDOW_ICON_WIDTH, WINDOW_ICON_HEIGHT},
      std::nullopt,
      std::nullopt,
      std::move(package),
      std::move(policy),
      std::move(scripts),
  });
}

void build_embedded_context(std::optional<EmbeddedContext>& out, AssetTable& assets) {
  build_embedded_context_from(compiled_texts(), out, assets);
}

void build_embedded_context_entry(std::optional<EmbeddedContext>& out, AssetTable& assets) {
  build_embedded_context(out, assets);
}

// assets (a by-value local) and body both outlive the thread, since pthread_join returns only
// after configuration_thread_main has.
EmbeddedContext run_configuration_thread(AssetTable assets, const ConfigurationBody& body) {
  ThreadJob job{&body, &assets, std::nullopt, false};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, CONFIGURATION_STACK_SIZE) == 0 &&
                 pthread_create(&thread, &attr, configuration_thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fail_start_up(THREAD_START_FAILED);
  pthread_join(thread, nullptr);
  if (job.failed) fail_start_up(CONFIGURATION_FAILED_LINE);
  // Reached only with failed false, which guarantees result holds a value.
  return std::move(*job.result);
}

AdmissionCheck make_admission(const EmbeddedContext& context) {
  return make_admission(context.access_policy, context.settings.build.frontend_url);
}

}  // namespace qv::config
