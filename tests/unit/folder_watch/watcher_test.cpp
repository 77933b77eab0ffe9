// The inotify watcher on real folders: event classes, one level only, errors for folders it
// cannot watch, and the rebuild that feeds the candidates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "folder_watch/scan.h"
#include "folder_watch/watcher.h"

namespace {

using namespace std::chrono_literals;
using namespace fwtest;

// Collects what a watcher reports, for the test thread to wait on.
class Recorder {
 public:
  fw::FileEventHandler handler() {
    return [this](const fw::FileEventReport& report) {
      std::lock_guard lock(m_);
      if (report.ok()) {
        for (const auto& path : report.value().paths) events_.emplace_back(report.value().kind, path);
      }
      cv_.notify_all();
    };
  }
  // Waits until the path was reported with that kind.
  bool wait_for(fw::FileEventKind kind, const fs::path& path) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return has(kind, path); });
  }
  // Waits until the path was reported with that kind n times in all.
  bool wait_for_count(fw::FileEventKind kind, const fs::path& path, std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] {
      std::size_t count = 0;
      for (const auto& [k, p] : events_) count += k == kind && p == path.string();
      return count >= n;
    });
  }
  bool seen(const fs::path& path) {
    std::lock_guard lock(m_);
    for (const auto& [k, p] : events_) {
      if (p == path.string()) return true;
    }
    return false;
  }

 private:
  bool has(fw::FileEventKind kind, const fs::path& path) {
    for (const auto& [k, p] : events_) {
      if (k == kind && p == path.string()) return true;
    }
    return false;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<fw::FileEventKind, std::string>> events_;
};

TEST(FolderWatcher, ClassesEventsOfEntriesOneLevelDeep) {
  const fs::path dir = fresh_folder("watched");
  const fs::path outside = fresh_folder("outside");
  fs::create_directories(dir / "sub");
  write_file(outside / "moved.jpg", "m");
  write_file(dir / "existing.jpg", "e");
  Recorder rec;
  fw::FolderWatcher watcher(rec.handler());
  ASSERT_TRUE(watcher.watch(dir.string()).ok());

  write_file(dir / "new.jpg", "n");
  EXPECT_TRUE(rec.wait_for(fw::FileEventKind::Create, dir / "new.jpg"));
  EXPECT_TRUE(rec.wait_for(fw::FileEventKind::ModifyContent, dir / "new.jpg"));
  fs::rename(outside / "moved.jpg", dir / "moved.jpg");
  EXPECT_TRUE(rec.wait_for(fw::FileEventKind::ModifyRename, dir / "moved.jpg"));
  ASSERT_EQ(::chmod((dir / "existing.jpg").c_str(), 0600), 0);
  EXPECT_TRUE(rec.wait_for(fw::FileEventKind::ModifyMetadata, dir / "existing.jpg"));
  fs::remove(dir / "existing.jpg");
  EXPECT_TRUE(rec.wait_for(fw::FileEventKind::Remove, dir / "existing.jpg"));

  // A file in a subfolder is not reported; the marker afterwards shows the queue was read.
  write_file(dir / "sub" / "deep.jpg", "d");
  write_file(dir / "marker.jpg", "x");
  EXPECT_TRUE(rec.wait_for(fw::FileEventKind::Create, dir / "marker.jpg"));
  EXPECT_FALSE(rec.seen(dir / "sub" / "deep.jpg"));
}

// The watch follows the folder's path: deleted and made again, renamed away and back, or gone
// with its parent, the folder is watched again once it stands at its path, and said so.
TEST(FolderWatcher, AFolderThatGoesAndComesBackIsWatchedAgain) {
  const fs::path base = fresh_folder("base");
  const fs::path dir = base / "photos" / "cam";
  const fs::path away = fresh_folder("away") / "cam";
  fs::create_directories(dir);
  Recorder rec;
  fw::FolderWatcher watcher(rec.handler());
  ASSERT_TRUE(watcher.watch(dir.string()).ok());
  write_file(dir / "one.jpg", "1");
  ASSERT_TRUE(rec.wait_for(fw::FileEventKind::Create, dir / "one.jpg"));

  struct Case {
    const char* what;
    std::function<void()> go, come_back;
  };
  const Case cases[] = {
      {"deleted and made again", [&] { fs::remove_all(dir); }, [&] { fs::create_directory(dir); }},
      {"renamed away and back", [&] { fs::rename(dir, away); }, [&] { fs::rename(away, dir); }},
      {"gone with its parent", [&] { fs::remove_all(base / "photos"); }, [&] { fs::create_directories(dir); }},
      {"a file in its place first", [&] {
         fs::remove_all(dir);
         write_file(dir, "not a folder");
       },
       [&] {
         fs::remove(dir);
         fs::create_directory(dir);
       }},
  };
  std::size_t back = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.go();
    // Files written meanwhile where the folder went are not reported under its path.
    const std::string name = std::to_string(back) + "-meanwhile.jpg";
    if (fs::is_directory(away)) write_file(away / name, "m");
    c.come_back();
    ASSERT_TRUE(rec.wait_for_count(fw::FileEventKind::FolderBack, dir, ++back));
    const fs::path later = dir / (std::to_string(back) + "-later.jpg");
    write_file(later, "l");
    EXPECT_TRUE(rec.wait_for(fw::FileEventKind::Create, later));
    EXPECT_FALSE(rec.seen(away / name));
  }
}

// A folder that is missing when it is to be watched gives its error, and is watched (and
// said so) as soon as a folder stands at its path, as one that goes while watched.
TEST(FolderWatcher, AFolderMissingWhenWatchedIsWatchedOnceItIsThere) {
  const fs::path base = fresh_folder("base");
  struct Case {
    const char* what;
    fs::path folder;
    std::function<void()> before, make;
    const char* error;
  };
  const Case cases[] = {
      {"missing", base / "cam", [] {}, [&] { fs::create_directory(base / "cam"); },
       "No such file or directory (os error 2)"},
      {"missing with its parents", base / "drive" / "DCIM" / "100CANON", [] {},
       [&] { fs::create_directories(base / "drive" / "DCIM" / "100CANON"); }, "No such file or directory (os error 2)"},
      {"a file in its place", base / "photos", [&] { write_file(base / "photos", "not a folder"); },
       [&] {
         fs::remove(base / "photos");
         fs::create_directory(base / "photos");
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    Recorder rec;
    fw::FolderWatcher watcher(rec.handler());
    auto watched = watcher.watch(c.folder.string());
    ASSERT_FALSE(watched.ok());
    EXPECT_EQ(watched.error(), c.error);
    c.make();
    ASSERT_TRUE(rec.wait_for(fw::FileEventKind::FolderBack, c.folder));
    write_file(c.folder / "first.jpg", "1");
    EXPECT_TRUE(rec.wait_for(fw::FileEventKind::Create, c.folder / "first.jpg"));
  }
}

TEST(FolderWatcher, FolderItCannotWatchGivesTheSystemsText) {
  const fs::path dir = fresh_folder("watched");
  write_file(dir / "file.jpg", "x");
  Recorder rec;
  fw::FolderWatcher watcher(rec.handler());
  auto missing = watcher.watch((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto not_folder = watcher.watch((dir / "file.jpg").string());
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error(), "Not a directory (os error 20)");
}

TEST(FolderWatcher, ReleasedWatcherDeliversNothingMore) {
  const fs::path dir = fresh_folder("watched");
  Recorder rec;
  {
    fw::FolderWatcher watcher(rec.handler());
    ASSERT_TRUE(watcher.watch(dir.string()).ok());
    write_file(dir / "before.jpg", "x");
    EXPECT_TRUE(rec.wait_for(fw::FileEventKind::Create, dir / "before.jpg"));
  }
  write_file(dir / "after.jpg", "x");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rec.seen(dir / "after.jpg"));
}

// rebuild_watcher over a cell: a folder it cannot watch is reported on standard error and
// skipped, events of the others become candidates, and a rebuild follows the watch list.
class Rebuild : public ::testing::Test {
 protected:
  bool wait_for_candidate(const fs::path& path) {
    for (int i = 0; i < 500; ++i) {
      if (clocked.cell.lock()->candidates.contains(path.string())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::size_t candidates() { return clocked.cell.lock()->candidates.size(); }
  CellWithClock clocked;
};

TEST_F(Rebuild, CannotWatchLineAndCandidatesFromEvents) {
  const fs::path dir = fresh_folder("watched");
  const fs::path gone = dir.parent_path() / "does-not-exist";
  fs::create_directories(dir / "sub");
  write_file(dir / "old.jpg", "x");
  {
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("w1", gone, "org"));
    state->watches.push_back(make_watch("w2", dir, "org"));
  }
  testing::internal::CaptureStderr();
  fw::rebuild_watcher(clocked.cell);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[folder-uploads] cannot watch " + gone.string() + ": No such file or directory (os error 2)\n");
  EXPECT_TRUE(clocked.cell.lock()->watcher != nullptr);

  // Metadata only, a subfolder and a file that is no media: none becomes a candidate.
  ASSERT_EQ(::chmod((dir / "old.jpg").c_str(), 0600), 0);
  write_file(dir / "sub" / "deep.jpg", "d");
  write_file(dir / "notes.txt", "t");
  write_file(dir / "new.jpg", "n");
  ASSERT_TRUE(wait_for_candidate(dir / "new.jpg"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(candidates(), 1u);

  // An existing file rewritten becomes a candidate too.
  write_file(dir / "old.jpg", "rewritten");
  EXPECT_TRUE(wait_for_candidate(dir / "old.jpg"));
}

TEST_F(Rebuild, AFolderTextHoldingANulIsNeitherWatchedNorListed) {
  // The part before the NUL names a real folder with a recent photo in it.
  const fs::path prefix = fresh_folder("prefix");
  const fs::path other = fresh_folder("other");
  write_file(prefix / "recent.jpg", "x");
  const std::string with_nul = prefix.string() + std::string("\0/elsewhere", 11);
  {
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("w1", with_nul, "org"));
    state->watches.push_back(make_watch("w2", other, "org"));
  }
  testing::internal::CaptureStderr();
  fw::rebuild_watcher(clocked.cell);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[folder-uploads] cannot watch " + with_nul + ": path contains a NUL character\n");
  fw::catch_up_scan(clocked.cell, [] { return std::optional<std::uint64_t>(real_now_ms()); });
  EXPECT_EQ(candidates(), 0u);

  // One inotify queue carries both folders' events in order: once the later one has arrived,
  // the earlier one would have too.
  write_file(prefix / "live.jpg", "x");
  write_file(other / "marker.jpg", "x");
  ASSERT_TRUE(wait_for_candidate(other / "marker.jpg"));
  EXPECT_EQ(candidates(), 1u);
}

TEST_F(Rebuild, RebuildFollowsTheWatchList) {
  const fs::path a = fresh_folder("a");
  const fs::path b = fresh_folder("b");
  {
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("wa", a, "org"));
  }
  fw::rebuild_watcher(clocked.cell);
  {
    auto state = clocked.cell.lock();
    state->watches.clear();
    state->watches.push_back(make_watch("wb", b, "org"));
  }
  fw::rebuild_watcher(clocked.cell);
  write_file(a / "in-a.jpg", "x");
  write_file(b / "in-b.jpg", "x");
  ASSERT_TRUE(wait_for_candidate(b / "in-b.jpg"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(candidates(), 1u);
}

// A watched folder made again with photos in it (here moved in whole, so that no event names
// them): they become candidates as the catch-up scan makes them.
TEST_F(Rebuild, PhotosInAFolderThatCameBackBecomeCandidates) {
  const fs::path dir = fresh_folder("watched");
  const fs::path made = fresh_folder("elsewhere") / "new";
  {
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("w1", dir, "org", real_now_ms() - DAY_MS));
  }
  fw::rebuild_watcher(clocked.cell);
  fs::remove_all(dir);
  fs::create_directories(made);
  write_file(made / "back.jpg", "b");
  write_file(made / "notes.txt", "t");
  fs::rename(made, dir);
  ASSERT_TRUE(wait_for_candidate(dir / "back.jpg"));
  // And live events again.
  write_file(dir / "live.jpg", "l");
  ASSERT_TRUE(wait_for_candidate(dir / "live.jpg"));
  EXPECT_EQ(candidates(), 2u);
}

// A watched folder that is missing whenever the watcher is rebuilt (at start, or after a
// watch was added or removed) is watched once it is made again: the photos it comes with
// become candidates as the catch-up scan makes them, and so do the ones that follow.
TEST_F(Rebuild, AWatchedFolderMissingAtARebuildIsWatchedOnceItIsThere) {
  const fs::path gone = fresh_folder("gone");
  const fs::path other = fresh_folder("other");
  const fs::path unmounted = fresh_folder("media") / "card" / "DCIM";
  const std::uint64_t since = real_now_ms() - DAY_MS;
  {
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("w1", gone, "org", since));
    state->watches.push_back(make_watch("w2", other, "org", since));
    state->watches.push_back(make_watch("w3", unmounted, "org", since));
  }
  testing::internal::CaptureStderr();
  fw::rebuild_watcher(clocked.cell);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[folder-uploads] cannot watch " + unmounted.string() + ": No such file or directory (os error 2)\n");
  // The first folder goes; then another watch is removed, which rebuilds the watcher.
  fs::remove_all(gone);
  {
    auto state = clocked.cell.lock();
    state->watches.erase(state->watches.begin() + 1);
  }
  testing::internal::CaptureStderr();
  fw::rebuild_watcher(clocked.cell);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot watch " + gone.string()), std::string::npos);

  for (const fs::path& folder : {gone, unmounted}) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder);
    write_file(folder / "back.jpg", "b");
    ASSERT_TRUE(wait_for_candidate(folder / "back.jpg"));
    write_file(folder / "next.jpg", "n");
    EXPECT_TRUE(wait_for_candidate(folder / "next.jpg"));
  }
}

TEST_F(Rebuild, NoWatchesStillInstallsAWatcher) {
  fw::rebuild_watcher(clocked.cell);
  EXPECT_TRUE(clocked.cell.lock()->watcher != nullptr);
}

}  // namespace
