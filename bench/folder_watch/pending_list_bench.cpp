// The body of folder_uploads_pending for 10,000 pending uploads of one organisation (and as many
// of another, which the list leaves out): the reply's text written straight from the map, as the
// command does, and from copies taken from the state and sorted, against the same list written
// through a JSON value tree, and against the floor of copying the records alone. The whole
// command with its way into the page is measured in bench/platform (run_transport_bench.py).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "folder_watch/commands.h"
#include "pending_records.h"
#include "ratio_reporter.h"
#include "support/json.h"

namespace {

namespace fw = qv::folder_watch;

constexpr std::uint64_t PENDING = 10000;
constexpr const char* ORG = fwbench::PENDING_ORG;

const std::map<std::uint64_t, fw::PendingUpload>& pending() {
  static const auto* map = [] {
    auto* m = new std::map<std::uint64_t, fw::PendingUpload>;
    for (std::uint64_t id = 1; id <= 2 * PENDING; ++id) m->emplace(id, fwbench::pending_record(id));
    return m;
  }();
  return *map;
}

void BM_PendingListWritten(benchmark::State& state) {
  for (auto _ : state) {
    auto copies = fw::pending_for_org(pending(), ORG);
    fw::sort_pending_by_id(copies);
    std::string text = fw::write_pending_list(copies);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_PendingListWritten)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the command does: the text written under the lock straight from the map's records.
void BM_PendingListFromTheMap(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = fw::write_pending_list(pending(), ORG);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_PendingListFromTheMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PendingListThroughValueTree(benchmark::State& state) {
  for (auto _ : state) {
    auto copies = fw::pending_for_org(pending(), ORG);
    fw::sort_pending_by_id(copies);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& upload : copies) list.push_back(fw::pending_upload_json(upload));
    std::string text = qv::json::json_compact(list);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_PendingListThroughValueTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopiesOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto copies = fw::pending_for_org(pending(), ORG);
    benchmark::DoNotOptimize(copies.data());
  }
}
BENCHMARK(BM_CopiesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)pending();  // built before any timing
  fwbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_time_ratio("written straight / through the value tree (time)", "BM_PendingListWritten",
                            "BM_PendingListThroughValueTree");
  reporter.print_time_ratio("written straight / copies alone (time)", "BM_PendingListWritten", "BM_CopiesOnly");
  reporter.print_time_ratio("from the map / through the value tree (time)", "BM_PendingListFromTheMap",
                            "BM_PendingListThroughValueTree");
  benchmark::Shutdown();
  return 0;
}
