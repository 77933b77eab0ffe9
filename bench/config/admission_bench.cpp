// The cost of admitting one page command, against its floor: admission has to read the page's
// URL and find the key in an ordered map, so the floor is one URL parse plus one map search
// over the same 132 keys. After the Google Benchmark cases the program times both for about a
// second each and prints their ratio. Building the whole configuration is measured too (it
// runs once per process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "config/embedded_context.h"

namespace {

using namespace qv::config;

const EmbeddedContext& context() {
  static const EmbeddedContext c = [] {
    std::optional<EmbeddedContext> out;
    AssetTable assets;
    build_embedded_context(out, assets);
    return std::move(*out);
  }();
  return c;
}

const std::string kAppPage = std::string(APP_URL) + "/library/albums?sort=date#top";
const std::string kDevPage = std::string(DEV_APP_URL) + "/library/albums?sort=date#top";

bool floor_once(const std::string& key, const std::string& url) {
  auto parsed = qv::parse_url(url);
  return parsed && context().access_policy->command_access.count(key) == 1;
}

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor_once("plugin:window|start_dragging", kAppPage));
}
BENCHMARK(BM_Floor);

void BM_AdmitLocalPage(benchmark::State& state) {
  auto admit = make_admission(context());
  for (auto _ : state) benchmark::DoNotOptimize(admit("plugin:window|start_dragging", "main", kAppPage));
}
BENCHMARK(BM_AdmitLocalPage);

void BM_AdmitDevelopmentOrigin(benchmark::State& state) {
  auto admit = make_admission(context());
  for (auto _ : state) benchmark::DoNotOptimize(admit("plugin:window|start_dragging", "main", kDevPage));
}
BENCHMARK(BM_AdmitDevelopmentOrigin);

void BM_RefuseUnknownKey(benchmark::State& state) {
  auto admit = make_admission(context());
  for (auto _ : state) benchmark::DoNotOptimize(admit("no_such_command", "main", kDevPage));
}
BENCHMARK(BM_RefuseUnknownKey);

void BM_BuildEmbeddedContext(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<EmbeddedContext> out;
    AssetTable assets;
    build_embedded_context(out, assets);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildEmbeddedContext);

template <class F>
double nanoseconds_per_call(F&& f) {
  using clock = std::chrono::steady_clock;
  long calls = 0;
  auto start = clock::now();
  auto end = start + std::chrono::seconds(1);
  while (clock::now() < end) {
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(f());
    calls += 1000;
  }
  return std::chrono::duration<double, std::nano>(clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto admit = make_admission(context());
  for (const std::string* page : {&kAppPage, &kDevPage}) {
    double floor = nanoseconds_per_call([&] { return floor_once("plugin:window|start_dragging", *page); });
    double took = nanoseconds_per_call([&] { return admit("plugin:window|start_dragging", "main", *page); });
    std::printf("%s: admission %.0f ns, floor (URL parse + key search) %.0f ns, ratio %.2f\n",
                page == &kAppPage ? "local page" : "development origin", took, floor, took / floor);
  }
  return 0;
}
