// The catch-up scan on real folders with a chosen wall clock: the cut-off from the watch's
// start and the 14 days, creation against modification time, and what is not scanned.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fixture.h"
#include "folder_watch/scan.h"

namespace {

using namespace fwtest;

class CatchUpScan : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_folder("watched");
    created_ms = real_now_ms();  // every file below is created now
  }
  void watch(std::uint64_t since) {
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("w" + std::to_string(state->watches.size()), dir, "org", since));
  }
  // A photo created now whose modification time is `mtime_ms`.
  fs::path photo(const std::string& name, std::uint64_t mtime_ms) {
    write_file(dir / name, "bytes");
    set_mtime_ms(dir / name, mtime_ms);
    return dir / name;
  }
  std::set<std::string> scan_at(std::optional<std::uint64_t> now_ms) {
    fw::catch_up_scan(clocked.cell, [now_ms] { return now_ms; });
    std::set<std::string> names;
    for (const auto& [path, c] : clocked.cell.lock()->candidates) names.insert(fs::path(path).filename());
    return names;
  }

  CellWithClock clocked;
  fs::path dir;
  std::uint64_t created_ms = 0;
};

TEST_F(CatchUpScan, FourteenDaysBackInAFolderWatchedLonger) {
  // The clock stands 20 days after the files were created, so their creation time is old.
  const std::uint64_t now = created_ms + 20 * DAY_MS;
  watch(created_ms - 30 * DAY_MS);
  photo("13-days.jpg", now - 13 * DAY_MS);
  photo("15-days.jpg", now - 15 * DAY_MS);
  photo("at-cutoff.jpg", now - 14 * DAY_MS);
  photo("before-cutoff.jpg", now - 14 * DAY_MS - 1);
  EXPECT_EQ(scan_at(now), (std::set<std::string>{"13-days.jpg", "at-cutoff.jpg"}));
}

TEST_F(CatchUpScan, WatchStartCountsWithTheLaterOfCreationAndModification) {
  const std::uint64_t now = created_ms + 3'600'000;
  // Watched since before the files were created: created after `since`, so taken even
  // with an old modification time.
  watch(created_ms - 3'600'000);
  photo("old-mtime.jpg", now - 13 * DAY_MS);
  EXPECT_EQ(scan_at(now), (std::set<std::string>{"old-mtime.jpg"}));
}

TEST_F(CatchUpScan, FilesCreatedAndModifiedBeforeTheWatchAreNotTaken) {
  const std::uint64_t now = created_ms + 3'600'000;
  watch(created_ms + 1'800'000);  // added after the files were created
  photo("before.jpg", now - 13 * DAY_MS);
  photo("modified-after.jpg", created_ms + 2'000'000);
  EXPECT_EQ(scan_at(now), (std::set<std::string>{"modified-after.jpg"}));
}

TEST_F(CatchUpScan, SinceAfterTheClockIsTheCutOff) {
  // The clock was set back: it stands before the watch's start.
  const std::uint64_t since = created_ms + DAY_MS;
  watch(since);
  photo("at-since.jpg", since);
  photo("after-since.jpg", since + 1);
  photo("before-since.jpg", since - 1);
  EXPECT_EQ(scan_at(created_ms), (std::set<std::string>{"at-since.jpg", "after-since.jpg"}));
}

TEST_F(CatchUpScan, ClockBefore1970UsesSinceAlone) {
  watch(created_ms - 60'000);
  photo("ancient-mtime.jpg", 1000);  // created now, so after since
  EXPECT_EQ(scan_at(std::nullopt), (std::set<std::string>{"ancient-mtime.jpg"}));
}

TEST_F(CatchUpScan, OnlyRegularSingleLinkMediaFilesDirectlyInside) {
  watch(0);
  const std::uint64_t now = created_ms + 1000;
  photo("plain.jpg", created_ms);
  fs::create_directories(dir / "sub");
  write_file(dir / "sub" / "nested.jpg", "x");
  fs::create_directories(dir / "folder.jpg");
  write_file(dir / "target.bin", "x");
  fs::create_symlink(dir / "target.bin", dir / "link.jpg");
  photo("twice.jpg", created_ms);
  fs::create_hard_link(dir / "twice.jpg", fresh_folder("elsewhere") / "twice.jpg");
  photo("notes.txt", created_ms);
  photo(".hidden.jpg", created_ms);
  EXPECT_EQ(scan_at(now), (std::set<std::string>{"plain.jpg"}));
}

TEST_F(CatchUpScan, MissingFolderIsSkippedAndItsWatchStays) {
  const fs::path gone = fresh_folder("gone");
  fs::remove(gone);
  {
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("w-gone", gone, "org"));
  }
  watch(0);
  photo("a.jpg", created_ms);
  EXPECT_EQ(scan_at(created_ms + 1000), (std::set<std::string>{"a.jpg"}));
  EXPECT_EQ(clocked.cell.lock()->watches.size(), 2u);
}

TEST_F(CatchUpScan, ExistingCandidateIsLeftAsItWas) {
  watch(0);
  const fs::path a = photo("a.jpg", created_ms);
  const fw::MonoInstant first = clocked.now;
  fw::add_candidate(*clocked.cell.lock(), a.string());
  clocked.advance(std::chrono::seconds(5));
  scan_at(created_ms + 1000);
  auto state = clocked.cell.lock();
  ASSERT_EQ(state->candidates.size(), 1u);
  const auto& c = state->candidates.at(a.string());
  EXPECT_EQ(c.first_seen, first);
  EXPECT_FALSE(c.last_observed);
}

}  // namespace
