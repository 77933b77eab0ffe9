// 6,000 confirmations of uploaded files (folder_uploads_done's work: the pending upload
// leaves, its fingerprint is remembered, and the answer waits until a store write holding it
// is on disk), sent 100 at a time as a page sends them and waits for their answers, against
// one bare save of a store of that size: write, fsync, rename, folder fsync. Goal: the whole
// batch costs at most 600 bare saves (a tenth of a save per confirmation).
//
//   confirm_bench [folder]   (default: a folder under the current one; it must lie on a real
//                             disk, since a tmpfs makes fsync free)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "folder_watch/commands.h"
#include "folder_watch/commit.h"
#include "folder_watch/state.h"
#include "folder_watch/store.h"
#include "platform/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace fw = qv::folder_watch;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CONFIRMATIONS = 6000;
constexpr std::uint64_t AT_ONCE = 100;
constexpr int BARE_SAVES = 30;
constexpr double GOAL_SAVES = 600;

// A fingerprint as long as a photo's in a user's picture folder.
std::string fingerprint(std::uint64_t i, std::uint64_t now_ms) {
  return "/home/ann/Pictures/Camera import 2024/IMG_20240601_" + std::to_string(100000 + i) + ".jpg|" +
         std::to_string(2'000'000 + i * 37) + "|" + std::to_string(now_ms - i);
}

// One bare save: the floor of any save that survives a power cut.
double bare_save_seconds(const fs::path& target, const std::string& text) {
  const fs::path temp = target.string() + ".tmp";
  const auto start = Clock::now();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
    std::perror("bare save");
    std::exit(1);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::exit(1);
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::exit(1);
  ::close(dir);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts answers; the sender waits for a batch's answers before it sends the next.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t count = 0, failed = 0;
  void add(bool ok) {
    std::lock_guard lock(m);
    ++count;
    failed += !ok;
    cv.notify_all();
  }
  void wait_for(std::uint64_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return count >= n; });
  }
};

qv::platform::Awaitable<void> confirm(fw::FolderWatchCell& cell, fw::StoreCommits& commits, std::uint64_t id,
                                      std::uint64_t now_ms, Answers& answers) {
  std::optional<std::uint64_t> change;
  {
    auto state = cell.lock();
    change = fw::confirm_upload(*state, commits, "org", id, now_ms);
  }
  if (!change) {
    answers.add(false);
    co_return;
  }
  auto committing = commits.committed(*change);
  auto saved = co_await std::move(committing);
  answers.add(saved.ok());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path() / ("qv_confirm_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path store = folder / "folder-uploads.json";
  const std::uint64_t now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  fw::FolderWatchCell cell;
  {
    auto state = std::make_unique<fw::FolderWatchState>(qv::platform::AppContext{});
    state->watches.push_back({"w1718000000000", "/home/ann/Pictures/Camera import 2024", "org", "Workspace",
                              "folder-1", "Camera", 1718000000000});
    for (std::uint64_t i = 1; i <= CONFIRMATIONS; ++i) {
      fw::PendingUpload upload;
      upload.id = i;
      upload.watchId = "w1718000000000";
      upload.orgId = "org";
      upload.name = "IMG.jpg";
      upload.mime = "image/jpeg";
      upload.fingerprint = fingerprint(i, now_ms);
      state->pending.emplace(i, std::move(upload));
    }
    cell.set(std::move(state));
  }
  fw::StoreCommits commits(cell, [store](const fw::FolderWatchState&) { return std::optional<fs::path>(store); });

  Answers answers;
  const auto start = Clock::now();
  for (std::uint64_t from = 1; from <= CONFIRMATIONS; from += AT_ONCE) {
    for (std::uint64_t id = from; id < from + AT_ONCE; ++id) {
      qv::platform::start_task(confirm(cell, commits, id, now_ms, answers));
    }
    answers.wait_for(from + AT_ONCE - 1);
  }
  const double batch = std::chrono::duration<double>(Clock::now() - start).count();
  commits.wait_idle();

  std::string text;
  {
    auto state = cell.lock();
    text = fw::store_text(state->watches, state->done_order);
  }
  const fs::path bare = folder / "bare.json";
  std::vector<double> saves;
  for (int i = 0; i < BARE_SAVES; ++i) saves.push_back(bare_save_seconds(bare, text));
  std::sort(saves.begin(), saves.end());
  const double bare_save = saves[saves.size() / 2];

  std::printf("confirmations: %llu, %llu at a time; failed: %llu\n", static_cast<unsigned long long>(CONFIRMATIONS),
              static_cast<unsigned long long>(AT_ONCE), static_cast<unsigned long long>(answers.failed));
  std::printf("store writes: %llu; final store: %zu bytes\n", static_cast<unsigned long long>(commits.writes()),
              text.size());
  std::printf("whole batch: %.1f ms; bare save (median of %d): %.3f ms\n", batch * 1e3, BARE_SAVES, bare_save * 1e3);
  std::printf("batch / bare save: %.1f (goal: at most %.0f)\n", batch / bare_save, GOAL_SAVES);
  std::error_code ignored;
  if (argc <= 1) fs::remove_all(folder, ignored);
  return answers.failed == 0 ? 0 : 1;
}
