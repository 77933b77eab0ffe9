// read_chunk of 16 MiB from the page cache against a bare pread of the same bytes.
// Each reply owns its bytes, so the floor is a pread into a freshly allocated buffer; a pread
// into one reused buffer is shown too. The speed ratios are printed after the table.
#include <benchmark/benchmark.h>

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

// Keeps the time per iteration of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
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
    if (!s.count("BM_ReadChunk/real_time") || !s.count(floor)) return;
    std::printf("read_chunk speed / %s speed: %.3f\n", floor,
                s[floor] / s["BM_ReadChunk/real_time"]);
  };
  ratio("BM_PreadFreshBuffer/real_time");
  ratio("BM_PreadReusedBuffer/real_time");
  benchmark::Shutdown();
  return 0;
}
