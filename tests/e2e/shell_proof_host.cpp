// Test host for the end-to-end test of the window shell: the application on the GTK backend
// with an admit-all admission function (tests only) and a handful of test commands, one
// window on the URL given as argv[1].
//
// Lines on stdout (the test reads them):
//   LOAD started|finished <url>       from the page-load hook
//   NAV refused <url>                 the navigation hook refused a frame's or page's load
//   REPORT <json>                     the page's results (command "report")
//   CLOSE vetoed|allowed              a close request of the window: the first is refused,
//                                     the next lets the window close (and the loop end)
// The process exits when its stdin closes: status 0 when the page reported {"ok": true},
// 1 when it reported a failure, 3 when it reported nothing. It also ends, with status 0, once
// its window has closed.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/events.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/page_scripts.h"
#include "platform/runtime.h"
#include "platform/testing/admit_all.h"

using namespace qv::platform;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* MAIN = "main";
// The byte pattern the page checks: byte i is (i * 31 + 7) mod 256.
qv::Bytes pattern(std::uint64_t len) {
  qv::Bytes out(len);
  for (std::uint64_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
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
  if (name == "proof_fail") {
    reply_to_page(req.reply, qv::Error{"proof failure: \"quoted\" text"});
    return true;
  }
  if (name == "proof_upload") {
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&req.payload);
    if (!bytes) return reply_to_page(req.reply, qv::Error{"expected bytes"}), true;
    std::uint64_t sum = 0;
    for (auto b : *bytes) sum += b;
    reply_to_page(req.reply, json{{"len", bytes->size()}, {"sum", sum}});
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
  builder.set_admission(testing::admit_all());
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
