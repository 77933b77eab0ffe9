// Setting and taking down the window's menu bar on the real toolkit: GtkMenus (the GTK 3 menu
// bar of a shown window) given a bar of 1,024 to 16,384 entries, then the application's small
// menu in its place. Half of the entries are submenus, nested four deep under 16 titles, half
// items with accelerators, as the worst a page could build. A cost in proportion to the
// entries keeps the time per entry flat as the count grows; the ratios are printed after the
// table. Needs a display: xvfb-run -a <build>/bench/platform/platform_menu_bar_bench
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "../folder_watch/ratio_reporter.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/menu.h"

namespace {

using namespace qv::platform;

constexpr int TITLES = 16;
constexpr int DEPTH = 4;

void run_pending() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// n entries: below the deepest level a list of items, above it two submenus that share the
// rest and two items with accelerators.
std::vector<MenuEntry> entries_of(int n, int depth, int& serial) {
  std::vector<MenuEntry> out;
  auto make = [&serial](MenuEntry::Kind kind) {
    MenuEntry e;
    e.kind = kind;
    e.id = "e" + std::to_string(serial++);
    e.label = "Entry " + e.id;
    if (kind == MenuEntry::Kind::Item) e.accelerator = parse_accelerator("Ctrl+Shift+F" + std::to_string(1 + serial % 12));
    return e;
  };
  if (depth == 0 || n <= 4) {
    for (int i = 0; i < n; ++i) out.push_back(make(MenuEntry::Kind::Item));
    return out;
  }
  const int rest = n - 4;
  for (int i = 0; i < 4; ++i) {
    if (i % 2 == 1) {
      out.push_back(make(MenuEntry::Kind::Item));
      continue;
    }
    MenuEntry sub = make(MenuEntry::Kind::Submenu);
    sub.children = entries_of(i == 0 ? rest / 2 : rest - rest / 2, depth - 1, serial);
    out.push_back(std::move(sub));
  }
  return out;
}

AppMenu bar_of(int entries) {
  AppMenu menu;
  menu.app_name = "Bench";
  int serial = 0;
  for (int t = 0; t < TITLES; ++t) {
    Submenu s;
    s.id = "title" + std::to_string(t);
    s.title = "Title " + std::to_string(t);
    s.entries = entries_of(entries / TITLES, DEPTH, serial);
    menu.submenus.push_back(std::move(s));
  }
  return menu;
}

AppMenu small_menu() {
  AppMenu menu;
  menu.app_name = "Bench";
  Submenu s;
  s.id = "own";
  s.title = "Own";
  MenuEntry e;
  e.id = "quit";
  e.label = "Quit";
  s.entries.push_back(e);
  menu.submenus.push_back(std::move(s));
  return menu;
}

struct Window {
  GtkMenus menus;
  GtkWidget* window = nullptr;
  Window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), menus.attach(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view), std::nullopt));
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_widget_show_all(window);
    (void)menus.install(small_menu(), [](const std::string&) {});
    run_pending();
  }
  ~Window() {
    gtk_widget_destroy(window);
    run_pending();
  }
};

void BM_SetBar(benchmark::State& state) {
  Window w;
  const AppMenu big = bar_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    (void)w.menus.install(big, [](const std::string&) {});
    run_pending();
    state.PauseTiming();
    (void)w.menus.install(small_menu(), [](const std::string&) {});
    run_pending();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TakeDownBar(benchmark::State& state) {
  Window w;
  const AppMenu big = bar_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    (void)w.menus.install(big, [](const std::string&) {});
    run_pending();
    state.ResumeTiming();
    (void)w.menus.install(small_menu(), [](const std::string&) {});
    run_pending();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SetBar)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_TakeDownBar)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->Repetitions(3);

// The time per entry at 16,384 entries over the time per entry at 1,024.
void print_per_entry_ratio(const fwbench::RatioReporter& reporter, const char* label, const std::string& name) {
  auto small = reporter.by_run.find(name + "/1024/repeats:3"), large = reporter.by_run.find(name + "/16384/repeats:3");
  if (small == reporter.by_run.end() || large == reporter.by_run.end()) return;
  std::printf("%s: %.3f\n", label, (large->second / 16384) / (small->second / 1024));
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run it under xvfb-run -a\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  fwbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_per_entry_ratio(reporter, "time per entry, 16384 over 1024 entries, setting", "BM_SetBar");
  print_per_entry_ratio(reporter, "time per entry, 16384 over 1024 entries, taking down", "BM_TakeDownBar");
  benchmark::Shutdown();
  return 0;
}
