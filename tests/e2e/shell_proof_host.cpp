// Test host for the end-to-end test of the window shell: the application on the GTK backend
// with a handful of test commands, one window on the URL given as argv[1]. Its admission
// function (tests only) lets every command through except while the page's URL has a path
// under /refused, so that the page can see by which URL a command was judged.
//
// Lines on stdout (the test reads them):
//   LOAD started|finished <url>       from the page-load hook
//   NAV refused <url>                 the navigation hook refused a frame's or page's load
//   PROBE <url>                       a command "proof_frame_probe" arrived (frames send it
//                                     through whatever channel they can reach; none may)
//   REPORT <json>                     the page's results (command "report")
//   CLOSE vetoed|allowed              a close request of the window: the first is refused,
//                                     the next lets the window close (and the loop end)
// The process exits when its stdin closes: status 0 when the page reported {"ok": true},
// 1 when it reported a failure, 3 when it reported nothing. It also ends, with status 0, once
// its window has closed.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/events.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/page_scripts.h"
#include "platform/runtime.h"

using namespace qv::platform;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* MAIN = "main";
// The byte pattern the page checks: byte i is (i * 31 + 7 + seed) mod 256. From the large
// buffer size on it comes in a memory file, as large chunk reads do, which the channel hands
// over as it is; smaller ones in ordinary memory, which the channel copies into one.
qv::ShareableBytes pattern(std::uint64_t len, std::uint64_t seed = 0) {
  qv::Bytes out(len);
  for (std::uint64_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7 + seed);
  if (len < qv::detail::LARGE_BUFFER) return out;
  auto file = qv::ShareableBytes::memory_file(len);
  if (!file || !file->append(out.data(), out.size())) {
    std::fprintf(stderr, "no memory file for the pattern\n");
    std::abort();
  }
  return std::move(*file);
}

bool admit(const std::string&, const std::string&, const std::string& page_url) {
  return page_url.find("://app.quorvane.test/refused") == std::string::npos;
}

// Descriptors of the page channel's memfds that a process holds.
int memfds_of(const std::string& pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().rfind("/memfd:qv-", 0) == 0) ++n;
  }
  return n;
}

// The resident memory (KiB) and page channel memfds of the web processes this process started.
json web_process_memory() {
  long rss_kib = 0;
  int memfds = 0, processes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename();
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    long ppid = -1, rss = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    if (ppid != getpid() || name.rfind("WebKitWebProces", 0) != 0) continue;
    ++processes;
    rss_kib += rss;
    memfds += memfds_of(pid);
  }
  return json{{"processes", processes}, {"rss_kib", rss_kib}, {"memfds", memfds},
              {"host_memfds", memfds_of("self")}};
}

std::atomic<int> status{3};

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The test's page commands. Runs on the UI thread; answers now or from a task.
bool handle(CommandRequest&& req) {
  const std::string name = req.command_name();
  if (name == "proof_json") {
    auto who = read_text_arg(req, "name");
    if (!who) return reply_to_page(req.reply, qv::Error{who.error()}), true;
    reply_to_page(req.reply, json{{"greeting", "hello " + *who},
                                  {"window", req.window_label},
                                  {"url", req.page_url},
                                  {"list", json::array({1, "two", nullptr, true, 2.5})}});
    return true;
  }
  if (name == "proof_bytes") {
    // From a worker task, as real commands do.
    start_task([req = std::move(req)]() -> Awaitable<void> {
      auto len = read_u64_arg(req, "len");
      if (!len) {
        reply_to_page(req.reply, qv::Error{len.error()});
        co_return;
      }
      reply_to_page(req.reply, pattern(*len));
    });
    return true;
  }
  if (name == "proof_echo") {
    // {id, kind: "json" | "long" | "bytes" | "error", len, delay_ms}: answered after the delay
    // with {id}, {id, text: "<id>:" and len times a piece with escapes and non-ASCII (long
    // enough, it travels in a memfd)}, the pattern seeded with id, or the text "failure <id>".
    start_task([req = std::move(req)]() -> Awaitable<void> {
      auto id = read_u64_arg(req, "id");
      auto kind = read_text_arg(req, "kind");
      auto len = read_u64_arg(req, "len");
      auto delay = read_u64_arg(req, "delay_ms");
      if (!id || !kind || !len || !delay) {
        reply_to_page(req.reply, qv::Error{"bad proof_echo arguments"});
        co_return;
      }
      co_await pause_task(std::chrono::milliseconds(*delay));
      if (*kind == "bytes") {
        reply_to_page(req.reply, pattern(*len, *id));
      } else if (*kind == "long") {
        std::string text = std::to_string(*id) + ":";
        for (std::uint64_t i = 0; i < *len; ++i) text += "a\"\\\u00e9\u65e5\n";
        reply_to_page(req.reply, json{{"id", *id}, {"text", std::move(text)}});
      } else if (*kind == "error") {
        reply_to_page(req.reply, qv::Error{"failure " + std::to_string(*id)});
      } else {
        reply_to_page(req.reply, json{{"id", *id}});
      }
    });
    return true;
  }
  if (name == "proof_web_memory") {
    reply_to_page(req.reply, web_process_memory());
    return true;
  }
  if (name == "proof_frame_probe") {
    print_line("PROBE " + req.page_url);
    reply_to_page(req.reply, json(nullptr));
    return true;
  }
  if (name == "proof_fail") {
    reply_to_page(req.reply, qv::Error{"proof failure: \"quoted\" text"});
    return true;
  }
  if (name == "proof_upload") {
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&req.payload);
    if (!bytes) return reply_to_page(req.reply, qv::Error{"expected bytes"}), true;
    std::uint64_t sum = 0;
    for (auto b : *bytes) sum += b;
    reply_to_page(req.reply, json{{"len", bytes->size()}, {"sum", sum}, {"url", req.page_url}});
    return true;
  }
  if (name == "proof_silent") {
    return true;  // released unanswered: the page's promise stays pending
  }
  if (name == "proof_emit") {
    auto event = read_text_arg(req, "event");
    if (!event) return reply_to_page(req.reply, qv::Error{event.error()}), true;
    auto sent = send_page_event(req.app, MAIN, *event, json{{"value", 7}, {"text", "ping"}});
    reply_to_page(req.reply, sent);
    return true;
  }
  if (name == "proof_move") {
    // Moves the window (physical pixels), as restoring a saved position does.
    auto x = read_u64_arg(req, "x");
    auto y = read_u64_arg(req, "y");
    if (!x || !y) return reply_to_page(req.reply, qv::Error{!x ? x.error() : y.error()}), true;
    auto moved = with_backend<bool>(req.app, [&](Backend& b) -> qv::Result<bool> {
      auto r = b.set_position(req.window_label, static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y));
      if (!r) return qv::Error{r.error()};
      return true;
    });
    reply_to_page(req.reply, moved);
    return true;
  }
  if (name == "report") {
    auto results = read_json_arg(req, "results");
    if (!results) return reply_to_page(req.reply, qv::Error{results.error()}), true;
    print_line("REPORT " + results->dump());
    status = results->is_object() && results->value("ok", false) ? 0 : 1;
    reply_to_page(req.reply, json(nullptr));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <url>\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];

  AppBuilder builder;
  builder.set_admission(admit);
  builder.set_page_command_handler(handle);
  builder.set_setup_hook([url](AppContext ctx) -> qv::Result<void> {
    WindowSettings ws;
    ws.title = "shell proof";
    ws.width = 1440;
    ws.height = 900;
    ws.visible = true;
    ws.maximizable = false;
    ws.transparent_title_bar = true;
    ws.background = Rgba{0, 0, 0, 255};
    PageOptions page;
    page.background = Rgba{0, 0, 0, 255};
    // The global page interface a second time: its guard must keep the first definition.
    page.init_scripts.push_back(std::string(core_page_script()));
    page.on_navigation = [](const NavigationRequest& nav) {
      if (nav.url.find("/blocked.html") != std::string::npos) {
        print_line("NAV refused " + nav.url);
        return false;
      }
      return true;
    };
    page.on_page_load = [](const PageLoadEvent& ev) {
      print_line(std::string("LOAD ") + (ev.kind == PageLoadKind::Started ? "started " : "finished ") +
                 ev.url);
    };
    auto w = create_window_with_page(ctx, MAIN, url, ws, std::move(page));
    if (!w) return qv::Error{w.error()};
    auto vetoed = std::make_shared<bool>(false);
    add_window_event_handler(*w, [vetoed](const ShellWindow&, const WindowEvent& ev) {
      if (ev.kind() != WindowEventKind::CloseRequested) return;
      if (!*vetoed) {
        *vetoed = true;
        auto r = veto_window_close(ev.close);
        print_line(r ? "CLOSE vetoed" : "CLOSE veto failed: " + r.error());
      } else {
        print_line("CLOSE allowed");
      }
    });
    // Quit when the test closes our stdin.
    auto t = start_thread(std::string("stdin-watch"), 0, [ctx] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      exit_app(ctx, status.load());
    });
    if (!t) return qv::Error{t.error()};
    return {};
  });

  qv::platform::AppSettings settings;
  settings.bundle_identifier = "test.quorvane.shell-proof";
  settings.product_name = "shell proof";
  settings.version = "0.0.1";
  auto app = build_app(make_gtk_backend(), std::move(builder), settings);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 2;
  }
  return run_event_loop(std::move(*app), nullptr);
}
