// The catch-up scan of one folder of 100,000 entries against the bare floor of the same
// work: a readdir loop with one statx per entry. The time ratio is printed after the table.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "folder_watch/scan.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace fw = qv::folder_watch;

// The scan check below expects ENTRIES - ENTRIES / 10 candidates. Every tenth name (i % 10 == 0)
// gets ".xmp", so 100,000 entries give 10,000 ".xmp" files, and the check wants 90,000.
constexpr int ENTRIES = 100000;

// Builds the test folder in the system temp directory. The process id in its name keeps separate
// runs apart. The destructor deletes the whole tree.
struct Folder {
  Folder() {
    path = fs::temp_directory_path() / ("qv_scan_bench_" + std::to_string(::getpid()));
    fs::create_directories(path);
    for (int i = 0; i < ENTRIES; ++i) {
      // Mostly photos, some other files, as a camera folder would hold.
      const std::string name = "IMG_" + std::to_string(i) + (i % 10 == 0 ? ".xmp" : ".jpg");
      // Creates an empty file. A failed open is ignored, so a short folder only shows up later as
      // "wrong candidates" in the scan benchmark.
      int fd = ::open((path / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// A function-local static, built on the first call and shared by both benchmarks. Each benchmark
// calls it before its timed loop, so building the folder is not timed. It is destroyed at exit,
// which removes the folder.
Folder& folder() {
  static Folder f;
  return f;
}

void BM_CatchUpScan(benchmark::State& state) {
  const std::string dir = folder().path.string();
  for (auto _ : state) {
    // Each pass gets a fresh cell holding one watch on the folder, so no candidates carry over
    // from an earlier pass. Only the scan call itself is timed.
    state.PauseTiming();
    auto cell = std::make_unique<fw::FolderWatchCell>();
    auto s = std::make_unique<fw::FolderWatchState>(qv::platform::AppContext{});
    s->watches.push_back(fw::Watch{"w1", dir, "org", "ws", std::nullopt, std::nullopt, 0});
    cell->set(std::move(s));
    state.ResumeTiming();
    fw::catch_up_scan(*cell, [] { return std::optional<std::uint64_t>(fw::now_unix_ms()); });
    state.PauseTiming();
    // The result check and the teardown of the cell both run with timing paused.
    if (cell->lock()->candidates.size() != ENTRIES - ENTRIES / 10) state.SkipWithError("wrong candidates");
    cell.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatchUpScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_ReaddirStatxFloor(benchmark::State& state) {
  const std::string dir = folder().path.string();
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    std::size_t regular = 0;
    while (const dirent* e = ::readdir(d)) {
      // Skips the two dot entries so that only real files are stat'ed.
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string path = dir + "/" + e->d_name;
      struct statx st;
      // Counts regular files among all 100,000 entries, including the ".xmp" ones.
      if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0 &&
          S_ISREG(st.stx_mode)) {
        ++regular;
      }
    }
    ::closedir(d);
    // Keeps the count in use so the loop is not optimised away.
    benchmark::DoNotOptimize(regular);
  }
}
BENCHMARK(BM_ReaddirStatxFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fwbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both names must match the registered benchmarks for the reporter to find their times.
  reporter.print_time_ratio("catch-up scan time / readdir+statx time (goal <= 1.5)",
                            "BM_CatchUpScan", "BM_ReaddirStatxFloor");
  benchmark::Shutdown();
  return 0;
}
