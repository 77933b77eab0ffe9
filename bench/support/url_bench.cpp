// URL parsing throughput over the Web Platform Tests inputs, ours against Node's URL.
//
// Runs the Google Benchmark cases, then a head-to-head: our parser and `node` (spawned with
// the same inputs, each parsed with its base exactly as the test data gives it) are each
// timed for about a second and both throughputs and their ratio are printed: once over all
// inputs, once over only those that are URLs.
// Usage: support_url_bench [--no-node] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/url.h"

namespace {

const char* const kData = QV_SHARED_DIR "/conformance/url-wpt-urltestdata.json";

struct Case {
  std::string input;
  std::optional<std::string> base;
  bool valid;  // the test data expects a URL, not a failure
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::ifstream in(kData);
    if (!in) {
      std::cerr << "cannot open " << kData << "\n";
      std::exit(1);
    }
    std::vector<Case> out;
    for (const auto& c : nlohmann::json::parse(in)) {
      if (!c.is_object()) continue;
      Case k{c.at("input").get<std::string>(), std::nullopt, !c.value("failure", false)};
      if (!c.at("base").is_null()) k.base = c.at("base").get<std::string>();
      out.push_back(std::move(k));
    }
    return out;
  }();
  return all;
}

// One pass over every input (or only the valid ones); returns how many parsed, so the work
// cannot be dropped.
std::size_t parse_all(bool valid_only = false) {
  std::size_t ok = 0;
  for (const auto& c : cases()) {
    if (valid_only && !c.valid) continue;
    const auto url = c.base ? qv::parse_url(c.input, std::string_view(*c.base))
                            : qv::parse_url(c.input);
    ok += url.has_value();
  }
  return ok;
}

void BM_ParseWptInputs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_all());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cases().size()));
}
BENCHMARK(BM_ParseWptInputs);

void BM_ParseAppUrl(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qv::parse_url("https://app.quorvane.example/library/albums?sort=new#top"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAppUrl);

std::size_t case_count(bool valid_only) {
  std::size_t n = 0;
  for (const auto& c : cases()) n += !valid_only || c.valid;
  return n;
}

// Parses per second with our parser, timed over about a second after a warm-up.
double our_throughput(bool valid_only) {
  for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize(parse_all(valid_only));
  const auto start = std::chrono::steady_clock::now();
  std::size_t rounds = 0;
  double seconds = 0;
  do {
    benchmark::DoNotOptimize(parse_all(valid_only));
    ++rounds;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 1.0);
  return static_cast<double>(rounds * case_count(valid_only)) / seconds;
}

// The same loop in Node: `new URL(input, base)` per case, failures caught.
const char* const kNodeScript = R"JS(
const validOnly = process.argv[3] === 'valid';
const cases = require(process.argv[2])
    .filter(c => typeof c === 'object' && (!validOnly || !c.failure));
function parseAll() {
  let ok = 0;
  for (const c of cases) {
    try { new URL(c.input, c.base === null ? undefined : c.base); ok++; } catch (e) {}
  }
  return ok;
}
for (let i = 0; i < 50; i++) parseAll();
const start = process.hrtime.bigint();
let rounds = 0, seconds = 0, sink = 0;
do {
  sink += parseAll();
  rounds++;
  seconds = Number(process.hrtime.bigint() - start) / 1e9;
} while (seconds < 1.0);
console.log((rounds * cases.length / seconds).toFixed(0), sink > 0 ? '' : '!');
)JS";

std::optional<double> node_throughput(bool valid_only) {
  char script[] = "/tmp/qv_url_bench_XXXXXX.js";
  const int fd = mkstemps(script, 3);
  if (fd < 0) return std::nullopt;
  const std::size_t length = std::strlen(kNodeScript);
  const bool written = write(fd, kNodeScript, length) == static_cast<ssize_t>(length);
  close(fd);
  if (!written) return std::nullopt;
  const std::string command =
      std::string("node ") + script + " '" + kData + "'" + (valid_only ? " valid" : " all");
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  std::remove(script);
  if (!got || status != 0) return std::nullopt;
  return std::strtod(line, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool with_node = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-node") == 0)
      with_node = false;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!with_node) return 0;
  // Node's URL throws on a failure, which costs far more than a parse; the second round
  // leaves the inputs that should fail out.
  for (const bool valid_only : {false, true}) {
    std::printf("\nHead to head over %zu WPT inputs%s (parses per second):\n",
                case_count(valid_only), valid_only ? " that are URLs" : "");
    const double ours = our_throughput(valid_only);
    std::printf("  qv::parse_url   %12.0f\n", ours);
    const auto node = node_throughput(valid_only);
    if (!node || *node <= 0) {
      std::printf("  node URL        (node could not be run)\n");
      return 1;
    }
    std::printf("  node URL        %12.0f\n", *node);
    std::printf("  ratio ours/node %12.2f\n", ours / *node);
  }
  return 0;
}
