/*
 * Sets up the updater as an application facility and gives the steps of an update. At init, the
 * plugin checks the settings, records the running executable's path and registers both as a shared
 * service. open_updater and restart_app read that service back from the context. check_for_update
 * returns an AvailableUpdate that carries everything download_update and install_update need, so
 * those two never consult the context. The expected order is check, then download, then install,
 * then restart.
 */
#include "platform/facilities/updater.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "support/text.h"
#include "platform/app.h"
#include "platform/facilities/updater_bundle.h"
#include "platform/facilities/updater_http.h"
#include "platform/facilities/updater_manifest.h"
#include "platform/facilities/updater_minisign.h"
#include "platform/gtk/web_extensions_copy.h"
#include "support/files.h"
#include "support/url.h"

namespace qv::platform {
namespace fs = std::filesystem;
using namespace updater;

namespace updater {

// What the facility keeps for the life of the application.
struct UpdaterService {
  // Tried in this order by check_for_update, which fills in each entry's template values before
  // requesting it.
  std::vector<std::string> endpoints;
  std::string public_key;
  UpdaterOptions options;
  // The running executable, read once when the facility is set up: an install moves the file
  // that /proc/self/exe names.
  Result<fs::path> executable = make_error("");
};

}  // namespace updater

namespace {

// Returns the first problem found, checking shape, then each endpoint, then the key. An empty
// endpoints list passes here; open_updater refuses it with NO_ENDPOINTS.
Result<UpdaterService> read_settings(const nlohmann::json& settings, UpdaterOptions options) {
  auto refuse = [](const std::string& why) { return make_error(format_text(UPDATER_SETTINGS_INVALID, {why})); };
  if (!settings.is_object()) return refuse("the entry is not an object");
  UpdaterService s;
  s.options = std::move(options);
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array()) return refuse("\"endpoints\" is not a list");
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return refuse("an endpoint is not a text");
    const std::string text = e.get<std::string>();
    // The raw template text is parsed here; check_for_update parses it again once the values are
    // filled in.
    auto url = parse_url(text);
    // Manifests come over TLS only.
    if (!url || url->record.scheme != "https") return refuse("the endpoint \"" + text + "\" is not an https URL");
    s.endpoints.push_back(text);
  }
  auto key = settings.find("pubkey");
  if (key == settings.end() || !key->is_string()) return refuse("\"pubkey\" is not a text");
  s.public_key = key->get<std::string>();
  return s;
}

Result<fs::path> own_executable() {
  std::error_code ec;
  // The error text comes from the system error number the failed readlink set.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return p;
}

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(nlohmann::json settings, UpdaterOptions options)
      : settings_(std::move(settings)), options_(std::move(options)) {}
  std::string name() const override { return UPDATER_COMPONENT; }
  Result<void> init(const AppContext& ctx) override {
    auto service = read_settings(settings_, options_);
    if (!service) return Error{service.error()};
    // An executable given in the options takes the place of /proc/self/exe. Either way it is read
    // now, before any install can rename the file.
    service->executable = options_.executable ? Result<fs::path>(*options_.executable) : own_executable();
    // The context shares ownership of the service; open_updater and restart_app look it up by
    // type.
    ctx.manage(std::make_shared<UpdaterService>(std::move(service).value()));
    // An install replaces the bundle's web extensions under the running version: its web
    // processes load a copy of its own.
    keep_running_web_extensions(app_settings(ctx).bundle_identifier);
    return {};
  }
  void on_run_event(const AppContext&, const RunEvent& event) override {
    // Releases the copy of the web extensions that init kept, once the application exits.
    if (event.kind == RunEvent::Kind::Exit) drop_running_web_extensions();
  }

 private:
  nlohmann::json settings_;
  UpdaterOptions options_;
};

std::vector<std::string> request_headers(const char* accept) {
  return {std::string("accept: ") + accept, std::string("user-agent: ") + UPDATER_USER_AGENT};
}

HttpRequest make_request(std::string url, const char* accept, const UpdaterOptions& options) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = request_headers(accept);
  r.connect_timeout = options.connect_timeout;
  r.stall_timeout = options.stall_timeout;
  return r;
}

// Borrows the body's bytes without copying; the view is only valid while the body lives, which is
// why check_for_update copies it into manifest_text.
std::string_view body_text(const qv::Bytes& body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

// The download and its checks, on the blocking pool.
Result<qv::Bytes> fetch_verified(HttpRequest request, const std::string& signature,
                                 const std::string& public_key, const SemanticVersion& announced) {
  // A signature over the package's hash: the hash is taken while the bytes arrive.
  PackageHasher hasher(signature);
  // The hasher is captured by reference, which is sound only because http_get returns after the
  // whole body has arrived.
  request.on_body = [&hasher](const std::uint8_t* data, std::size_t size) { hasher.update(data, size); };
  HttpResponse r = http_get(request);
  if (r.failure != HttpResponse::Failure::none) return make_error(std::move(r.error));
  if (r.status < 200 || r.status > 299)
    return make_error(format_text(DOWNLOAD_STATUS_FAILED, {status_text(r.status)}));
  // Takes the digest only after the full body is in. It yields the signed comment, whose version
  // must then equal the manifest's announced version.
  auto comment = verify_minisign(r.body, signature, public_key, hasher.finish());
  if (!comment) return Error{comment.error()};
  if (auto v = check_signed_version(*comment, announced); !v) return Error{v.error()};
  return std::move(r.body);
}

}  // namespace

std::shared_ptr<Plugin> make_updater_plugin(nlohmann::json settings) {
  return make_updater_plugin(std::move(settings), UpdaterOptions{});
}

std::shared_ptr<Plugin> make_updater_plugin(nlohmann::json settings, UpdaterOptions options) {
  return std::make_shared<UpdaterPlugin>(std::move(settings), std::move(options));
}

Result<Updater> open_updater(const AppContext& ctx) {
  // If no plugin registered the service, this is a fatal error rather than an error value.
  auto service = lookup_app_service<UpdaterService>(ctx);
  if (service->endpoints.empty()) return make_error(NO_ENDPOINTS);
  if (!service->executable) return Error{service->executable.error()};
  auto bundle = bundle_path_for(*service->executable);
  if (!bundle) return Error{bundle.error()};
  const std::string& version_text = app_settings(ctx).version;
  auto version = parse_semver(version_text);
  // A running version that does not parse ends the process instead of returning an error.
  if (!version) fatal_error("the running version \"" + version_text + "\" is not a semantic version");
  Updater u;
  u.endpoints = service->endpoints;
  u.public_key = service->public_key;
  u.options = service->options;
  u.current_version = std::move(version).value();
  u.bundle_path = std::move(bundle).value();
  return u;
}

// GCC 12 reports the coroutine frame's own allocator pair (asio's aligned new and its sized
// delete) as mismatched in this body; the pair is asio's and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<Result<std::optional<AvailableUpdate>>> check_for_update(const Updater& updater) {
  const TemplateValues values{version_text(updater.current_version), UPDATER_TARGET, UPDATER_ARCH,
                              UPDATER_BUNDLE_TYPE};
  std::optional<std::string> last_error;
  std::optional<UpdateManifest> manifest;
  std::string manifest_text;
  // A non-2xx answer moves on without touching last_error. A transport failure or an invalid
  // manifest records its error and tries the next endpoint. Example: A fails to connect and B
  // answers 404, so the loop ends with A's error. If both answer 404, there is no error and no
  // manifest, so the result is NO_RELEASE_JSON.
  for (const auto& endpoint : updater.endpoints) {
    const std::string filled = fill_endpoint_template(endpoint, values);
    auto url = parse_url(filled);
    // One endpoint that is still not a URL after filling aborts the whole check; later endpoints
    // are never tried.
    if (!url) co_return make_error(format_text(ENDPOINT_NOT_A_URL, {filled}));
    auto job = [request = make_request(url->href(), "application/json", updater.options)] {
      return http_get(request);
    };
    // done is an error only when the blocking job itself could not run; HTTP failures arrive
    // inside the response.
    auto done = co_await start_blocking_job(std::move(job));
    if (!done) co_return Error{done.error()};
    HttpResponse& r = *done;
    // An answer's status comes first: outside 2xx, the next URL is asked whatever its body did
    // (the client reports such an answer with its status, never as a broken body).
    if (r.failure == HttpResponse::Failure::none && (r.status < 200 || r.status > 299)) continue;
    // A body that broke mid-transfer stops the check instead of trying the next endpoint.
    if (r.failure == HttpResponse::Failure::body) co_return make_error(std::move(r.error));
    if (r.failure != HttpResponse::Failure::none) {
      last_error = std::move(r.error);
      continue;
    }
    // 204 means no update, even if earlier endpoints failed.
    if (r.status == 204) co_return std::nullopt;
    const std::string_view text = body_text(r.body);
    // Text that is not JSON at all ends the check. Valid JSON that is not a manifest only moves on
    // to the next endpoint.
    if (!nlohmann::json::accept(text)) co_return make_error(HTTP_DECODE_ERROR);
    auto read = read_manifest(text);
    if (!read) {
      last_error = read.error();
      continue;
    }
    manifest = std::move(read).value();
    manifest_text = std::string(text);
    last_error.reset();
    break;
  }
  if (last_error) co_return make_error(std::move(*last_error));
  if (!manifest) co_return make_error(NO_RELEASE_JSON);

  const std::string short_key = std::string(UPDATER_TARGET) + "-" + UPDATER_ARCH;
  // Looks up "darwin-x86_64-app" first, then "darwin-x86_64". A missing package is an error even
  // when the release turns out not to be newer.
  auto package = find_package(*manifest, short_key + "-" + UPDATER_BUNDLE_TYPE, short_key);
  if (!package) co_return Error{package.error()};
  // An equal or older release gives no update.
  if (compare_versions(manifest->version, updater.current_version) != std::strong_ordering::greater)
    co_return std::nullopt;

  AvailableUpdate u;
  u.current_version = updater.current_version;
  u.version = manifest->version;
  u.notes = manifest->notes;
  u.pub_date = manifest->pub_date;
  u.download_url = package->url;
  u.signature = package->signature;
  u.manifest_text = std::move(manifest_text);
  u.public_key = updater.public_key;
  u.options = updater.options;
  u.bundle_path = updater.bundle_path;
  co_return std::optional<AvailableUpdate>(std::move(u));
}
#pragma GCC diagnostic pop

Awaitable<Result<qv::Bytes>> download_update(const AvailableUpdate& update) {
  // The captures copy the fields, so the job does not depend on update staying alive while it runs
  // on the pool.
  auto job = [request = make_request(update.download_url, "application/octet-stream", update.options),
              signature = update.signature, key = update.public_key, version = update.version] {
    return fetch_verified(request, signature, key, version);
  };
  auto bytes = co_await start_blocking_job(std::move(job));
  co_return bytes;
}

Result<void> install_update(const AvailableUpdate& update, qv::Bytes bytes) {
  InstallHooks hooks;
  hooks.before_move_in = update.options.before_move_in;
  // The proof travels to install_bundle, which passes it to the privileged helper when the bundle
  // cannot be replaced directly.
  const PackageProof proof{update.signature, version_text(update.version)};
  return install_bundle(update.bundle_path, bytes, hooks, &proof);
}

void restart_app(const AppContext& ctx) {
  auto service = lookup_app_service<UpdaterService>(ctx);
  // Clean-up runs before the new process starts.
  run_exit_cleanup(ctx);
  if (service->executable) {
    // Uses the executable named in the bundle's possibly new Info.plist, falling back to the
    // recorded path.
    const fs::path exe = restart_executable(*service->executable);
    std::vector<std::string> argv = program_arguments();
    // Adds a placeholder so that argv[0] can be set to the new executable.
    if (argv.empty()) argv.emplace_back();
    argv[0] = exe.string();
    (void)start_program(exe, argv);
  }
  // _Exit skips stdio flushing and atexit handlers, so buffered output is flushed here first.
  std::fflush(nullptr);
  // Exits with status 0 whether or not the new process started.
  std::_Exit(0);
}

std::string update_error_text(const Error& error) { return error.text; }

}  // namespace qv::platform
