// Registering page listeners through the whole command road ("plugin:event|listen" on the
// headless backend: admission, routing, argument reading, the listener registry, the reply),
// 12,500 to 100,000 of them on one page, against the floor of the same number of commands that
// register nothing ("plugin:app|version"). Linear registration keeps the time per listen flat
// as the count grows; the ratios are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "../folder_watch/ratio_reporter.h"
#include "platform/app.h"
#include "platform/events.h"
#include "platform/headless/headless_backend.h"
#include "platform/testing/admit_all.h"

namespace {

using namespace qv::platform;
using json = nlohmann::ordered_json;

// Sends n commands of that key from one page and waits for the last answer.
void run_commands(benchmark::State& state, const char* key) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto backend = std::make_shared<HeadlessBackend>();
    AppBuilder builder;
    builder.set_admission(testing::admit_all());
    auto app = build_app(backend, std::move(builder), AppSettings{"com.example.listenbench", "Bench", "1.0.0", true, {}});
    if (!app) {
      state.SkipWithError(app.error().c_str());
      return;
    }
    AppContext ctx = app->context();
    std::size_t held = 0;
    backend->set_driver([&] {
      backend->create_test_window("main", "https://app.example/");
      state.ResumeTiming();
      std::uint64_t last = 0;
      for (std::uint64_t i = 1; i <= n; ++i) {
        last = backend->send_command(
            "main", key, json{{"event", "bench:ping"}, {"target", {{"kind", "Any"}}}, {"handler", i}});
      }
      backend->run_until([&] { return backend->reply(last).has_value(); });
      state.PauseTiming();
      held = page_listener_count(ctx, "main");
    });
    run_event_loop(std::move(*app), {});
    state.ResumeTiming();
    state.counters["listeners"] = static_cast<double>(held);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Listen(benchmark::State& state) { run_commands(state, "plugin:event|listen"); }
void BM_CommandFloor(benchmark::State& state) { run_commands(state, "plugin:app|version"); }

BENCHMARK(BM_Listen)->Arg(12500)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CommandFloor)->Arg(12500)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Best time per iteration by benchmark and count.
class Reporter : public fwbench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const double t = run.GetAdjustedRealTime();
      if (!by_name.count(name) || t < by_name[name]) by_name[name] = t;
    }
    RatioReporter::ReportRuns(runs);
  }
  void ratio(const char* label, const std::string& a, double scale_a, const std::string& b, double scale_b) {
    if (!by_name.count(a) || !by_name.count(b)) return;
    std::printf("%s: %.3f\n", label, (by_name[a] / scale_a) / (by_name[b] / scale_b));
  }
  std::map<std::string, double> by_name;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("time per listen, 100,000 / 12,500 listeners (linear: about 1)",
                 "BM_Listen/100000/repeats:3", 100000, "BM_Listen/12500/repeats:3", 12500);
  reporter.ratio("listen / a command that registers nothing, 100,000 each (time)",
                 "BM_Listen/100000/repeats:3", 1, "BM_CommandFloor/100000/repeats:3", 1);
  reporter.ratio("floor per command, 100,000 / 12,500", "BM_CommandFloor/100000/repeats:3", 100000,
                 "BM_CommandFloor/12500/repeats:3", 12500);
  return 0;
}
