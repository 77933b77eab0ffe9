// One poller pass over 10,000 candidates against the bare floor of the same work: one statx
// per file. The candidates stay unchanged but not yet stable, as in the seconds before they
// become ready. The time ratio is printed after the table.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "folder_watch/poller.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace fw = qv::folder_watch;

constexpr int CANDIDATES = 10000;

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("qv_poller_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto state = std::make_unique<fw::FolderWatchState>(qv::platform::AppContext{});
    state->watches.push_back(fw::Watch{"w1", dir.string(), "org", "ws", std::nullopt, std::nullopt, 0});
    // The clock stands still, so no candidate ever becomes ready.
    const fw::MonoInstant now = std::chrono::steady_clock::now();
    state->monotonic_now = [now] { return now; };
    for (int i = 0; i < CANDIDATES; ++i) {
      const fs::path path = dir / ("VID_" + std::to_string(i) + ".mp4");
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, "data", 4);
        ::close(fd);
      }
      paths.push_back(path.string());
      fw::add_candidate(*state, path.string());
    }
    cell.set(std::move(state));
    fw::run_poller_pass(cell);  // the first look records every file's size and time
  }
  ~Setup() { fs::remove_all(dir); }
  fs::path dir;
  std::vector<std::string> paths;
  fw::FolderWatchCell cell;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_PollerPass(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(fw::run_poller_pass(s.cell));
  if (s.cell.lock()->candidates.size() != CANDIDATES) state.SkipWithError("candidates were lost");
}
BENCHMARK(BM_PollerPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_StatxFloor(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    std::size_t regular = 0;
    for (const auto& path : s.paths) {
      struct statx st;
      if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0 &&
          S_ISREG(st.stx_mode)) {
        ++regular;
      }
    }
    benchmark::DoNotOptimize(regular);
  }
}
BENCHMARK(BM_StatxFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fwbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_time_ratio("poller pass time / statx loop time (goal <= 2)", "BM_PollerPass", "BM_StatxFloor");
  benchmark::Shutdown();
  return 0;
}
