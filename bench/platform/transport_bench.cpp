// The page channel measured in the real web view, in paired rounds that alternate which side
// goes first:
//   bytes   64 MiB in 16 MiB chunks through the command bridge (each chunk read from the file
//           on the blocking pool, as chunk reads are; the page touches every 4 KiB page of the
//           buffer it gets) against `cat` of the same file from the page cache into a pipe
//           drained here, the floor of moving bytes from the kernel into a process;
//   ui      the UI thread's CPU time per 16 MiB reply during the bridge rounds (everything that
//           thread did, divided by the replies); what it does in as much wall time while the
//           page only waits, and the difference; beside them the same for a small JSON
//           command, what any command costs there;
//   json    the round trip of a small JSON command through the page interface against the
//           script-message channel with reply that pages used before the extension (a handler
//           of this program's own, answering through the same bridge);
//   pending the folder-upload command folder_uploads_pending with 10,000 pending uploads of
//           the page's organisation, 50 calls, each timed from the page until its list is
//           parsed there; this process's resident memory before the calls, right after them
//           and after some seconds idle.
// Prints best and spread of each, and the ratios.
//
// Run through run_transport_bench.py (Xvfb, https page from loopback), not by hand:
//   python3 bench/platform/run_transport_bench.py build/bench/platform/platform_transport_bench
// argv: <page URL> <data file of 64 MiB>; the page must be on the web application's host,
// which `--app-host` prints, for the folder-upload command's caller check.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.h"
#include "folder_watch/commands.h"
#include "folder_watch/state.h"
#include "../folder_watch/pending_records.h"
#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/runtime.h"
#include "platform/testing/admit_all.h"
#include "support/files.h"

using namespace qv::platform;
using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t CHUNK = 16u << 20;
constexpr const char* MAIN = "main";
constexpr const char* OLD_CHANNEL = "bench_old";

std::string data_path;

// One `cat <file>` into a pipe drained here: MiB/s.
qv::Result<double> cat_once() {
  std::vector<char> buf(1 << 20);
  auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(("cat '" + data_path + "'").c_str(), "r");
  if (!p) return qv::make_error("cannot start cat");
  std::size_t total = 0;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) total += n;
  pclose(p);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return total / 1048576.0 / s;
}

// The data file's fingerprint, as the poller takes it when a file becomes pending.
std::string data_fingerprint;

// The index-th chunk, read by the folder uploads' own chunk reader (blocking pool).
auto read_chunk(std::uint64_t index) {
  return qv::folder_watch::read_chunk(data_path, data_fingerprint, index * CHUNK, CHUNK);
}

constexpr std::uint64_t PENDING = 10000;

// FOLDER_WATCH with PENDING pending uploads of the page's organisation (and as many of another, which
// the list leaves out), records as the poller makes them.
void fill_pending(const qv::platform::AppContext& ctx) {
  namespace fw = qv::folder_watch;
  auto state = std::make_unique<fw::FolderWatchState>(ctx);
  for (std::uint64_t id = 1; id <= 2 * PENDING; ++id) state->pending.emplace(id, fwbench::pending_record(id));
  state->next_id = 2 * PENDING + 1;
  (void)fw::FOLDER_WATCH.set(std::move(state));
}

// This process's resident memory, KiB.
long rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Spread {
  double best = 0, worst = 0, median = 0;
};
// Of the rounds' figures; best is the largest when more is better.
Spread spread(std::vector<double> v, bool more_is_better) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  Spread s{v.back(), v.front(), v[v.size() / 2]};
  if (!more_is_better) std::swap(s.best, s.worst);
  return s;
}

std::vector<double> numbers(const json& r, const char* key) {
  std::vector<double> out;
  if (r.contains(key) && r[key].is_array())
    for (const auto& v : r[key]) out.push_back(v.get<double>());
  return out;
}

// Per-round ratios a[i] / b[i].
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (b[i] > 0) out.push_back(a[i] / b[i]);
  return out;
}

void print_results(const json& r) {
  auto cat = numbers(r, "cat"), bridge = numbers(r, "bridge"), ui = numbers(r, "ui_ms"),
       ui_idle = numbers(r, "ui_idle_ms"), ui_json = numbers(r, "ui_json_ms");
  auto json_new = numbers(r, "json_us"), json_old = numbers(r, "json_old_us");
  auto row = [](const char* name, const char* unit, const Spread& s) {
    std::printf("%-44s best %9.2f %-6s (worst %9.2f, median %9.2f)\n", name, s.best, unit, s.worst, s.median);
  };
  std::printf("%d paired rounds; bytes: 64 MiB in 16 MiB chunks; json: %d round trips a round\n",
              r.value("rounds", 0), r.value("json_batch", 0));
  row("cat of the file (page cache)", "MiB/s", spread(cat, true));
  row("bytes through the bridge into the page", "MiB/s", spread(bridge, true));
  Spread byte_ratio = spread(ratios(bridge, cat), true);
  std::printf("%-44s best %9.3f x cat  (worst %9.3f, median %9.3f)   goal: best >= 1, median >= 0.9\n",
              "ratio bridge / cat, paired", byte_ratio.best, byte_ratio.worst, byte_ratio.median);
  row("UI-thread CPU per 16 MiB reply", "ms", spread(ui, false));
  std::printf("%-44s goal < 1 ms\n", "");
  row("  the same wall time without commands", "ms", spread(ui_idle, false));
  std::vector<double> net;
  for (std::size_t i = 0; i < std::min(ui.size(), ui_idle.size()); ++i) net.push_back(ui[i] - ui_idle[i]);
  row("  the reply's own share, paired", "ms", spread(net, false));
  row("UI-thread CPU per small JSON command", "ms", spread(ui_json, false));
  row("small JSON round trip, page interface", "us", spread(json_new, false));
  row("small JSON round trip, script-message channel", "us", spread(json_old, false));
  Spread json_ratio = spread(ratios(json_new, json_old), false);
  std::printf("%-44s best %9.3f x      (worst %9.3f, median %9.3f)   goal <= 1\n",
              "ratio interface / script message, paired", json_ratio.best, json_ratio.worst,
              json_ratio.median);
  auto pending_ms = numbers(r, "pending_ms");
  std::printf("pending list: %d calls, %llu records of the page's organisation each\n",
              static_cast<int>(pending_ms.size()), static_cast<unsigned long long>(PENDING));
  row("folder_uploads_pending, page to parsed list", "ms", spread(pending_ms, false));
  std::printf("%-44s goal <= 20 ms\n", "");
  row("  the same text parsed by the page alone", "ms", spread(numbers(r, "pending_parse_ms"), false));
  const auto rss = r.value("pending_rss_kib", json::object());
  const double before = rss.value("before", 0.0) / 1024, after = rss.value("after", 0.0) / 1024,
               idle = rss.value("idle", 0.0) / 1024;
  std::printf("%-44s before %.1f MiB, after the calls %.1f MiB, after %.0f s idle %.1f MiB\n",
              "resident memory of this process", before, after, rss.value("idle_s", 0.0), idle);
  std::printf("%-44s %+.1f MiB   goal within 20 MiB\n", "  growth after idle", idle - before);
  if (r.contains("error")) std::printf("page error: %s\n", r["error"].get<std::string>().c_str());
  std::printf("bench finished\n");
  std::fflush(stdout);
}

bool handle(CommandRequest&& req) {
  const std::string name = req.command_name();
  if (name == "bench_chunk") {
    start_task([req = std::move(req)]() -> Awaitable<void> {
      auto index = read_u64_arg(req, "index");
      if (!index) {
        reply_to_page(req.reply, qv::Error{index.error()});
        co_return;
      }
      auto job = [i = *index] { return read_chunk(i); };
      auto bytes = co_await start_blocking_job(std::move(job));
      if (!bytes) {
        reply_to_page(req.reply, qv::Error{bytes.error()});
        co_return;
      }
      reply_to_page(req.reply, std::move(*bytes));
    });
    return true;
  }
  if (name == "bench_cat") {
    start_task([req = std::move(req)]() -> Awaitable<void> {
      auto job = [] { return cat_once(); };
      reply_to_page(req.reply, co_await start_blocking_job(std::move(job)));
    });
    return true;
  }
  if (name == "bench_echo") {
    auto n = read_u64_arg(req, "n");
    if (!n) return reply_to_page(req.reply, qv::Error{n.error()}), true;
    reply_to_page(req.reply, json{{"n", *n}});
    return true;
  }
  if (name == "bench_ui_cpu") {  // runs on the UI thread
    reply_to_page(req.reply, json(thread_cpu_ms()));
    return true;
  }
  if (name == "bench_rss") {
    reply_to_page(req.reply, json(rss_kib()));
    return true;
  }
  if (name == "folder_uploads_pending") {
    start_task(qv::folder_watch::run_folder_uploads_pending(std::move(req)));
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

// ---- the script-message channel, for the JSON comparison ----
// {cmd, args: <JSON text>} in; {json: <JSON text>} or an error message out, through the bridge.

struct OldReply {
  OldReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  OldReply(const OldReply&) = delete;
  OldReply& operator=(const OldReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  ~OldReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

std::string string_member(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
  std::string out = s ? s : "";
  g_free(s);
  g_object_unref(v);
  return out;
}

gboolean on_old_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                        gpointer data) {
  const AppContext& ctx = *static_cast<AppContext*>(data);
  CommandRequest req;
  req.key = string_member(msg, "cmd");
  req.payload = json::parse(string_member(msg, "args"), nullptr, false);
  req.window_label = MAIN;
  auto url = page_current_url(ShellWindow(ctx, MAIN));
  req.page_url = url ? *url : "";
  auto held = std::make_shared<OldReply>(reply, jsc_value_get_context(msg));
  req.reply = ReplyHandle(ctx, [held](PageReply answer) {
    if (answer.kind == PageReply::Kind::Error) {
      webkit_script_message_reply_return_error_message(held->reply, answer.error.c_str());
      return;
    }
    JSCValue* text = jsc_value_new_string(held->js, answer.json_text.c_str());
    JSCValue* obj = jsc_value_new_object(held->js, nullptr, nullptr);
    jsc_value_object_set_property(obj, "json", text);
    webkit_script_message_reply_return_value(held->reply, obj);
    g_object_unref(obj);
    g_object_unref(text);
  });
  req.app = ctx;
  handle_page_command(ctx, std::move(req));
  return TRUE;
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

qv::Result<void> add_old_channel(const AppContext& ctx) {
  auto window = native_window_view(ShellWindow(ctx, MAIN));
  if (!window) return qv::Error{window.error()};
  WebKitWebView* view = find_view(GTK_WIDGET(*window));
  if (!view) return qv::make_error("no web view in the window");
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect_data(content, "script-message-with-reply-received::bench_old",
                        G_CALLBACK(on_old_message), new AppContext(ctx),
                        [](gpointer p, GClosure*) { delete static_cast<AppContext*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, OLD_CHANNEL, nullptr);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--app-host") == 0) {
    std::printf("%s\n", std::string(qv::config::APP_HOST).c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <page url> <64 MiB data file>\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  data_path = argv[2];
  struct stat st{};
  if (::stat(data_path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) < 4 * CHUNK) {
    std::fprintf(stderr, "%s: need 64 MiB of data\n", data_path.c_str());
    return 2;
  }
  data_fingerprint = qv::folder_watch::make_fingerprint(data_path, static_cast<std::uint64_t>(st.st_size),
                                                        qv::file_status_nofollow(data_path)->modified_ms());

  AppBuilder builder;
  builder.set_admission(testing::admit_all());
  builder.set_page_command_handler(handle);
  builder.set_setup_hook([url](AppContext ctx) -> qv::Result<void> {
    WindowSettings ws;
    ws.title = "transport bench";
    fill_pending(ctx);
    auto w = create_window_with_page(ctx, MAIN, url, ws, PageOptions{});
    if (!w) return qv::Error{w.error()};
    return add_old_channel(ctx);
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
