// read_chunk of 16 MiB from the page cache against a bare pread of the same bytes.
// Each reply owns its bytes, so the floor is a pread into a freshly allocated buffer; a pread
// into a cleared std::vector (the form the reply carries) and one into a reused buffer are
// shown too. The speed ratios are printed after the table, and once
// more from a paired run in which the two alternate call by call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "folder_watch/commands.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace fw = qv::folder_watch;

constexpr std::size_t CHUNK = fw::MAX_READ_BYTES;

struct Fixture {
  Fixture() {
    path = fs::temp_directory_path() / ("qv_read_chunk_bench_" + std::to_string(::getpid()) + ".mp4");
    std::vector<char> bytes(CHUNK);
    std::mt19937_64 rng(7);
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto st = qv::file_status_nofollow(path);
    fingerprint = fw::make_fingerprint(path.string(), st->size, st->modified_ms());
    // Warm the page cache.
    (void)fw::read_chunk(path.string(), fingerprint, 0, CHUNK);
  }
  ~Fixture() { fs::remove(path); }
  fs::path path;
  std::string fingerprint;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t pread_all(int fd, std::uint8_t* buf) {
  std::size_t done = 0;
  while (done < CHUNK) {
    ssize_t n = ::pread(fd, buf + done, CHUNK - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void BM_ReadChunk(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = fw::read_chunk(f.path.string(), f.fingerprint, 0, CHUNK);
    if (!r.ok() || r->size() != CHUNK) state.SkipWithError("read_chunk failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}
BENCHMARK(BM_ReadChunk)->UseRealTime();

void BM_PreadFreshBuffer(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[CHUNK]);
    if (pread_all(fd, buf.get()) != CHUNK) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.get());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}
BENCHMARK(BM_PreadFreshBuffer)->UseRealTime();

// The reply carries a std::vector, whose storage starts cleared: the floor for that form.
void BM_PreadClearedVector(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> buf(CHUNK);
    if (pread_all(fd, buf.data()) != CHUNK) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}
BENCHMARK(BM_PreadClearedVector)->UseRealTime();

void BM_PreadReusedBuffer(benchmark::State& state) {
  auto& f = fixture();
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[CHUNK]);
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (pread_all(fd, buf.get()) != CHUNK) state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.get());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}
BENCHMARK(BM_PreadReusedBuffer)->UseRealTime();

// The two compared alternately, call after call, so that the load of a shared machine falls
// on both alike; the medians give the ratio.
double median_seconds(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void paired_ratio(int rounds) {
  auto& f = fixture();
  std::vector<double> chunk, bare;
  using Clock = std::chrono::steady_clock;
  auto time_chunk = [&] {
    auto t0 = Clock::now();
    auto r = fw::read_chunk(f.path.string(), f.fingerprint, 0, CHUNK);
    benchmark::DoNotOptimize(r->data());
    r = qv::Result<qv::ShareableBytes>(qv::ShareableBytes());  // freed in time
    chunk.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  };
  auto time_bare = [&] {
    auto t0 = Clock::now();
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[CHUNK]);
    pread_all(fd, buf.get());
    benchmark::DoNotOptimize(buf.get());
    ::close(fd);
    buf.reset();
    bare.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  };
  // Alternating which goes first, so neither always finds the other's memory or cache state.
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      time_chunk();
      time_bare();
    } else {
      time_bare();
      time_chunk();
    }
  }
  const double c = median_seconds(chunk), b = median_seconds(bare);
  std::printf("paired, %d rounds: read_chunk %.0f MiB/s, pread into a fresh buffer %.0f MiB/s, "
              "speed ratio %.3f\n",
              rounds, 16 / c, 16 / b, b / c);
}

// Keeps the time per iteration of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions, the mean stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  auto ratio = [&](const char* floor) {
    if (!s.count("BM_ReadChunk") || !s.count(floor)) return;
    std::printf("read_chunk speed / %s speed: %.3f\n", floor, s[floor] / s["BM_ReadChunk"]);
  };
  ratio("BM_PreadFreshBuffer");
  ratio("BM_PreadClearedVector");
  ratio("BM_PreadReusedBuffer");
  paired_ratio(400);
  benchmark::Shutdown();
  return 0;
}
