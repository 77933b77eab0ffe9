// Raw-byte transport from native code to the page, measured in the real web view: 64 MiB in
// 16 MiB chunks through
//   (a) the command bridge's reply (script-message reply; what the bridge uses), and
//   (b) a custom URI scheme ("shell-ipc://") that the page fetches,
// against `cat` of the same file from the page cache, which is the floor of moving bytes from
// the kernel into a process. Prints MiB/s of each and the ratio to cat.
//
// Run through run_transport_bench.py (Xvfb, https page from loopback), not by hand:
//   python3 bench/platform/run_transport_bench.py build/bench/platform/platform_transport_bench
// argv: <page URL> <data file of 64 MiB>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/runtime.h"
#include "platform/testing/admit_all.h"

using namespace qv::platform;
using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t CHUNK = 16u << 20;
constexpr const char* SCHEME = "shell-ipc";
constexpr const char* PAGE_ORIGIN = "https://app.quorvane.test";

std::vector<std::uint8_t> data;  // the file, read once (page cache -> memory)
std::string data_path;

// MiB/s of `cat <file>` into a pipe that this process drains; best of five.
double cat_rate() {
  double best = 0;
  std::vector<char> buf(1 << 20);
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(("cat '" + data_path + "'").c_str(), "r");
    if (!p) return 0;
    std::size_t total = 0;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) total += n;
    pclose(p);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (total == data.size()) best = std::max(best, total / 1048576.0 / s);
  }
  return best;
}

// shell-ipc://bench/chunk/<i>: the i-th 16 MiB chunk.
void serve_chunk(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  unsigned index = 0;
  if (!path || std::sscanf(path, "/chunk/%u", &index) != 1 || (index + 1) * CHUNK > data.size()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such chunk");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new_static(data.data() + index * CHUNK, CHUNK);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, CHUNK);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", PAGE_ORIGIN);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void print_results(const json& r) {
  double cat = cat_rate();
  auto row = [cat](const char* name, double rate) {
    std::printf("%-34s %9.1f MiB/s   %7.4f x cat\n", name, rate, cat > 0 ? rate / cat : 0.0);
  };
  std::printf("64 MiB in 16 MiB chunks, best of %d rounds\n", r.value("rounds", 0));
  row("cat of the file (page cache)", cat);
  double reply = r.value("reply", 0.0), scheme = r.value("scheme", 0.0);
  row("script-message reply (bridge)", reply);
  row("custom URI scheme fetch", scheme);
  if (r.contains("error")) std::printf("page error: %s\n", r["error"].get<std::string>().c_str());
  std::printf("faster: %s\n", reply >= scheme ? "script-message reply" : "custom URI scheme");
  std::fflush(stdout);
}

bool handle(CommandRequest&& req) {
  const std::string name = req.command_name();
  if (name == "bench_chunk") {
    auto index = read_u64_arg(req, "index");
    if (!index || (*index + 1) * CHUNK > data.size()) {
      reply_to_page(req.reply, qv::Error{"no such chunk"});
      return true;
    }
    auto first = data.begin() + static_cast<std::ptrdiff_t>(*index * CHUNK);
    reply_to_page(req.reply, qv::Bytes(first, first + CHUNK));
    return true;
  }
  if (name == "bench_report") {
    auto results = read_json_arg(req, "results");
    if (results) print_results(*results);
    reply_to_page(req.reply, json(nullptr));
    exit_app(req.app, results ? 0 : 1);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <page url> <64 MiB data file>\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  data_path = argv[2];
  std::ifstream in(data_path, std::ios::binary);
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (data.size() < 4 * CHUNK) {
    std::fprintf(stderr, "%s: need 64 MiB of data\n", data_path.c_str());
    return 2;
  }

  AppBuilder builder;
  builder.set_admission(testing::admit_all());
  builder.set_page_command_handler(handle);
  builder.set_setup_hook([url](AppContext ctx) -> qv::Result<void> {
    // The scheme is served from any page that fetches it; an https page needs it secure and
    // open to cross-origin requests.
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, SCHEME, serve_chunk, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    WindowSettings ws;
    ws.title = "transport bench";
    auto w = create_window_with_page(ctx, "main", url, ws, PageOptions{});
    if (!w) return qv::Error{w.error()};
    return {};
  });
  AppSettings settings;
  settings.bundle_identifier = "test.quorvane.transport-bench";
  settings.product_name = "transport bench";
  settings.version = "0.0.1";
  auto app = build_app(make_gtk_backend(), std::move(builder), settings);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 2;
  }
  return run_event_loop(std::move(*app), nullptr);
}
