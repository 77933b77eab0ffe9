// 6,000 confirmations of uploaded files (folder_uploads_done's work: the pending upload
// leaves, its fingerprint is remembered, the list beyond 5,000 is trimmed of fingerprints
// whose files the catch-up scan can no longer offer, and the answer waits until a store write
// holding it is on disk), sent 100 at a time as a page sends them and waits for their
// answers, against one bare save of a store of that size: write, fsync, rename, folder fsync.
// Goal: the whole batch costs at most 600 bare saves (a tenth of a save per confirmation).
//
// Two batches: the photos of an import whose files are gone by the time the list is trimmed
// (the goal's batch), and, for comparison, one whose every remembered file stays in its
// watched folder, born today: nothing can be forgotten, so each confirmation beyond the limit
// takes the status of the files a trim may look at (TRIM_FILE_LOOKS, fewer while none can go),
// and every store write holds 6,000 fingerprints more.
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
constexpr int ROUNDS = 5;
constexpr double GOAL_SAVES = 600;

// The folder of an import, as long as a user's picture folder is.
const std::string IMPORT = "Camera import 2024";

std::string photo_name(std::uint64_t i) { return "IMG_20240601_" + std::to_string(100000 + i) + ".jpg"; }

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

// Writes out everything the file system of `folder` holds in memory.
void flush_disk(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) std::exit(1);
  ::close(fd);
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
                                      Answers& answers) {
  auto confirming = fw::confirm_and_save(cell, commits, "org", id);
  std::optional<qv::Result<void>> saved = co_await std::move(confirming);
  answers.add(saved && saved->ok());
}

struct Batch {
  double seconds = 0;
  std::uint64_t failed = 0, writes = 0;
  std::size_t remembered = 0;
  std::string text;  // the store's final text
};

// Confirms CONFIRMATIONS pending photos of the import folder, AT_ONCE at a time, with `kept`
// fingerprints remembered before them. With real_files, every photo is a file in the folder
// (made now); otherwise the folder holds none of them.
Batch confirm_batch(const fs::path& folder, std::uint64_t kept, bool real_files) {
  const fs::path import = folder / IMPORT;
  fs::create_directories(import);
  const fs::path store = folder / "folder-uploads.json";
  fw::FolderWatchCell cell;
  {
    auto state = std::make_unique<fw::FolderWatchState>(qv::platform::AppContext{});
    state->watches.push_back({"w1718000000000", import.string(), "org", "Workspace", "folder-1", "Camera",
                              1718000000000});
    auto photo = [&](std::uint64_t i) {
      const fs::path path = import / photo_name(i);
      std::uint64_t size = 2'000'000 + i * 37, mtime = 1717243200000 + i;  // dated 2024-06-01
      if (real_files) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::exit(1);
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(mtime / 1000), static_cast<long>(mtime % 1000) * 1000000}};
        ::futimens(fd, times);
        ::close(fd);
      }
      return fw::make_fingerprint(path.string(), size, mtime);
    };
    for (std::uint64_t i = 1; i <= kept; ++i) {
      state->done_order.push_back(photo(CONFIRMATIONS + i));
      state->done_set.insert(state->done_order.back());
    }
    for (std::uint64_t i = 1; i <= CONFIRMATIONS; ++i) {
      fw::PendingUpload upload;
      upload.id = i;
      upload.watchId = "w1718000000000";
      upload.orgId = "org";
      upload.name = photo_name(i);
      upload.mime = "image/jpeg";
      upload.fingerprint = photo(i);
      state->pending.emplace(i, std::move(upload));
    }
    cell.set(std::move(state));
  }
  fw::StoreCommits commits(cell, [store](const fw::FolderWatchState&) { return std::optional<fs::path>(store); });

  Answers answers;
  const auto start = Clock::now();
  for (std::uint64_t from = 1; from <= CONFIRMATIONS; from += AT_ONCE) {
    for (std::uint64_t id = from; id < from + AT_ONCE; ++id) qv::platform::start_task(confirm(cell, commits, id, answers));
    answers.wait_for(from + AT_ONCE - 1);
  }
  Batch batch;
  batch.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  commits.wait_idle();
  batch.failed = answers.failed;
  batch.writes = commits.writes();
  auto state = cell.lock();
  batch.remembered = state->done_order.size();
  batch.text = fw::store_text(state->watches, state->done_order);
  return batch;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path() / ("qv_confirm_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Gone files: the trim forgets one for each new one. The batch is run ROUNDS times, each
  // followed by some of the bare saves, so that both are measured over the same stretch of a
  // machine that other work shares; the fastest batch is the least disturbed one.
  const fs::path bare = folder / "bare.json";
  std::vector<double> saves;
  Batch gone;
  std::vector<double> rounds;
  for (int r = 0; r < ROUNDS; ++r) {
    flush_disk(folder);
    Batch batch = confirm_batch(folder / ("gone-" + std::to_string(r)), 0, false);
    rounds.push_back(batch.seconds);
    // On a disk that has written out what the batch left, as the batch found it.
    flush_disk(folder);
    for (int i = 0; i < BARE_SAVES / ROUNDS; ++i) saves.push_back(bare_save_seconds(bare, batch.text));
    gone.failed += batch.failed;
    if (r == 0 || batch.seconds < gone.seconds) {
      const std::uint64_t failed = gone.failed;
      gone = std::move(batch);
      gone.failed = failed;
    }
  }
  std::sort(saves.begin(), saves.end());
  std::sort(rounds.begin(), rounds.end());
  const double bare_save = saves[saves.size() / 2];
  const std::string& text = gone.text;
  // Files that stay: 6,000 remembered before, 6,000 more confirmed, none can be forgotten.
  const Batch stay = confirm_batch(folder / "stay", CONFIRMATIONS, true);

  auto report = [&](const char* what, const Batch& batch) {
    std::printf("%s: %llu confirmations, %llu at a time; failed: %llu; store writes: %llu; remembered after: %zu\n",
                what, static_cast<unsigned long long>(CONFIRMATIONS), static_cast<unsigned long long>(AT_ONCE),
                static_cast<unsigned long long>(batch.failed), static_cast<unsigned long long>(batch.writes),
                batch.remembered);
    std::printf("  whole batch: %.1f ms; batch / bare save: %.1f; per confirmation: %.3f of a bare save\n",
                batch.seconds * 1e3, batch.seconds / bare_save, batch.seconds / bare_save / CONFIRMATIONS);
  };
  std::printf("bare save of a store of %zu bytes (median of %d): %.3f ms\n", text.size(), BARE_SAVES,
              bare_save * 1e3);
  report("files gone when trimmed (the fastest of the rounds)", gone);
  std::printf("  rounds: %d, median batch %.1f ms; goal: batch / bare save at most %.0f\n", ROUNDS,
              rounds[rounds.size() / 2] * 1e3, GOAL_SAVES);
  report("every file kept (for comparison)", stay);
  std::error_code ignored;
  if (argc <= 1) fs::remove_all(folder, ignored);
  return gone.failed == 0 && stay.failed == 0 ? 0 : 1;
}
