#pragma once
// Shared pieces of the folder-upload tests: a fresh folder per test, files written with
// chosen sizes and times, and a state in a cell of its own with a clock the test moves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "folder_watch/state.h"

namespace fwtest {

namespace fs = std::filesystem;
namespace fw = qv::folder_watch;

// This process's folder under the test temp folder (other builds may run the same tests at
// the same time), removed when the program ends.
inline fs::path process_folder() {
  return fs::path(::testing::TempDir()) / ("qv_fw_" + std::to_string(::getpid()));
}

class RemoveProcessFolder : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(process_folder(), ignored);
  }
};
inline ::testing::Environment* const remove_process_folder =
    ::testing::AddGlobalTestEnvironment(new RemoveProcessFolder);

// Lets other users pass through every folder from this program's temp folder down to `folder`
// and list it (mode 0755), whatever the umask made them.
inline void open_to_others(const fs::path& folder) {
  const fs::path top = fs::canonical(process_folder());
  for (fs::path p = fs::canonical(folder);; p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    if (p == top || p == p.parent_path()) break;
  }
}

// A folder of its own for the running test, emptied first.
inline fs::path fresh_folder(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = process_folder() / (std::string(info->test_suite_name()) + "." + info->name()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir);
}

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file of exactly `size` bytes without writing them (a sparse file).
inline void write_sized(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Sets the modification time to `ms` milliseconds since 1970.
inline void set_mtime_ms(const fs::path& path, std::uint64_t ms) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

inline std::uint64_t real_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

inline constexpr std::uint64_t DAY_MS = 86'400'000;

inline fw::Watch make_watch(const std::string& id, const fs::path& folder, const std::string& org,
                            std::uint64_t since = 0) {
  return fw::Watch{id, folder.string(), org, "ws-" + id, "folder-" + id, std::nullopt, since};
}

// A state in a cell of its own whose monotonic clock only moves when the test says so.
struct CellWithClock {
  explicit CellWithClock(qv::platform::AppContext app = {}) {
    auto state = std::make_unique<fw::FolderWatchState>(std::move(app));
    state->monotonic_now = [this] { return now; };
    cell.set(std::move(state));
  }
  void advance(std::chrono::nanoseconds d) { now += d; }

  fw::FolderWatchCell cell;
  fw::MonoInstant now = fw::MonoInstant{} + std::chrono::hours(1000);
};

}  // namespace fwtest
