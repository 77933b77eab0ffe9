// The poller on real files with a clock the test moves: media types, the stability times,
// vanished and non-regular files, fingerprints already done or pending, size limits.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commands_harness.h"
#include "fixture.h"
#include "folder_watch/poller.h"
#include "page_events.h"

namespace {

using namespace std::chrono_literals;
using namespace fwtest;

// Each case pairs a path with the media type it should map to, or with nullptr when the path must
// not count as media.
struct MediaCase {
  const char* path;
  const char* mime;  // nullptr: not a media file
};

// Only the text after the last dot decides, so "x.tar.jpg" is a JPEG and "a.jpg.zip" is not. ASCII
// case is ignored, so "MoV" matches. Names starting with a dot, names that are not UTF-8, and
// paths ending in ".." give nothing. A relative path is still accepted.
TEST(MediaType, ByLastExtensionIgnoringAsciiCase) {
  const MediaCase cases[] = {
      {"/d/a.jpg", "image/jpeg"},     {"/d/a.JPG", "image/jpeg"},       {"/d/a.jpeg", "image/jpeg"},
      {"/d/a.png", "image/png"},      {"/d/a.gif", "image/gif"},        {"/d/a.webp", "image/webp"},
      {"/d/a.mp4", "video/mp4"},      {"/d/a.m4v", "video/mp4"},        {"/d/a.MoV", "video/quicktime"},
      {"/d/a.webm", "video/webm"},    {"/d/x.tar.jpg", "image/jpeg"},   {"/d/.hidden.jpg", nullptr},
      {"/d/.jpg", nullptr},           {"/d/noext", nullptr},            {"/d/ends.", nullptr},
      {"/d/a.jpg.zip", nullptr},      {"/d/a.txt", nullptr},            {"/d/\xff\xfe.jpg", nullptr},
      {"/d/a.j\xc3\xa9pg", nullptr},  {"/d/..", nullptr},               {"/", nullptr},
      {"", nullptr},                  {"/d/a.jpg/..", nullptr},         {"relative.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto mime = fw::media_type_for_path(c.path);
    if (c.mime) {
      ASSERT_TRUE(mime) << c.path;
      EXPECT_EQ(*mime, c.mime) << c.path;
    } else {
      // Google Test evaluates the streamed message only when the check fails, so `*mime` is read
      // only when a type was returned.
      EXPECT_FALSE(mime) << c.path << " gave " << *mime;
    }
  }
}

// The fingerprint joins the path, the size in bytes and the modification time in milliseconds,
// separated by '|'.
TEST(Fingerprint, PathAsTextThenSizeThenTime) {
  EXPECT_EQ(fw::make_fingerprint("/p/a.jpg", 12, 1700000000123), "/p/a.jpg|12|1700000000123");
  // Bytes that are not UTF-8 become U+FFFD; the numbers are untouched.
  EXPECT_EQ(fw::make_fingerprint("/p/\xff\xfe|x.jpg", 0, 0), "/p/\xEF\xBF\xBD\xEF\xBF\xBD|x.jpg|0|0");
}

// Each test gets a fresh folder watched as "w1" for "org". The state lives in a cell whose clock
// only the test moves, so stability and age depend on `advance` and not on real time.
class Poller : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_folder("watched");
    auto state = clocked.cell.lock();
    state->watches.push_back(make_watch("w1", dir, "org"));
  }
  // Filtering happens here rather than in a pass: a path that does not qualify never enters
  // `candidates`.
  void add(const fs::path& path) {
    auto state = clocked.cell.lock();
    fw::add_candidate(*state, path.string());
  }
  // Returns true only for a pass that made at least one record pending.
  bool pass() { return fw::run_poller_pass(clocked.cell); }
  std::size_t candidates() { return clocked.cell.lock()->candidates.size(); }
  std::vector<fw::PendingUpload> pending() {
    std::vector<fw::PendingUpload> out;
    for (auto& [id, p] : clocked.cell.lock()->pending) out.push_back(p);
    return out;
  }
  // Passes every 500 ms until `limit`; the clock time of the pass that made something
  // pending, or -1.
  std::chrono::milliseconds first_ready_within(std::chrono::milliseconds limit) {
    // A pass runs before each 500 ms step. A photo first seen in this call's first pass is
    // therefore reported at 3000ms. The limit is inclusive, so 5s gives eleven passes. The clock
    // is not moved after a successful pass, so a second call starts exactly where the first one
    // stopped.
    for (std::chrono::milliseconds t = 0ms; t <= limit; t += 500ms) {
      if (pass()) return t;
      clocked.advance(500ms);
    }
    return -1ms;
  }

  CellWithClock clocked;
  fs::path dir;
};

// Of the five paths, only a.jpg survives: it is a media file, sits directly in the folder, and is
// not hidden.
TEST_F(Poller, OnlyMediaFilesDirectlyInsideAWatchedFolderBecomeCandidates) {
  fs::create_directories(dir / "sub");
  add(dir / "a.jpg");
  add(dir / "sub" / "b.jpg");
  add(dir / "c.txt");
  add(dir.parent_path() / "d.jpg");
  add(dir / ".e.jpg");
  auto state = clocked.cell.lock();
  ASSERT_EQ(state->candidates.size(), 1u);
  EXPECT_TRUE(state->candidates.contains((dir / "a.jpg").string()));
}

// Adding the same path again, 10 s later, must not reset `first_seen`.
TEST_F(Poller, ExistingCandidateKeepsItsTimes) {
  add(dir / "a.jpg");
  const auto first = clocked.now;
  clocked.advance(10s);
  add(dir / "a.jpg");
  auto state = clocked.cell.lock();
  EXPECT_EQ(state->candidates.at((dir / "a.jpg").string()).first_seen, first);
}

// First pass at t=0 only records. At 2.9 s the elapsed time still counts as two whole seconds, so
// the photo is not ready. At 3.0 s the photo becomes ready. The video reaches its six seconds at
// 6.0 s, after a further 3.0 s.
TEST_F(Poller, PhotoWaitsThreeWholeSecondsAndVideoSixFromTheFirstLook) {
  write_file(dir / "p.jpg", "photo");
  write_file(dir / "v.mov", "video!");
  add(dir / "p.jpg");
  add(dir / "v.mov");
  // The first pass only records size and time; 2.9 s later still counts as 2.
  EXPECT_FALSE(pass());
  clocked.advance(2900ms);
  EXPECT_FALSE(pass());
  clocked.advance(100ms);
  EXPECT_TRUE(pass());
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].name, "p.jpg");
  clocked.advance(2900ms);
  EXPECT_FALSE(pass());
  clocked.advance(100ms);
  EXPECT_TRUE(pass());
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_EQ(candidates(), 0u);
}

TEST_F(Poller, PendingRecordCarriesWatchFieldsAndFingerprint) {
  write_file(dir / "Photo.JPG", "12345");
  set_mtime_ms(dir / "Photo.JPG", 1'600'000'000'123);
  add(dir / "Photo.JPG");
  // The only pass that makes a record pending is the one at 3000ms. It takes id 1 and leaves
  // `next_id` at 2. The fingerprint uses the modification time set above, not the time the file
  // was written.
  ASSERT_EQ(first_ready_within(5s), 3000ms);
  auto p = pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].id, 1u);
  EXPECT_EQ(p[0].watchId, "w1");
  EXPECT_EQ(p[0].orgId, "org");
  EXPECT_EQ(p[0].folderId, "folder-w1");
  EXPECT_EQ(p[0].name, "Photo.JPG");
  EXPECT_EQ(p[0].mime, "image/jpeg");
  EXPECT_EQ(p[0].size, 5u);
  EXPECT_FALSE(p[0].tooLarge);
  EXPECT_EQ(p[0].path, (dir / "Photo.JPG").string());
  EXPECT_EQ(p[0].fingerprint, (dir / "Photo.JPG").string() + "|5|1600000000123");
  EXPECT_EQ(clocked.cell.lock()->next_id, 2u);
}

// An empty file stays a candidate for all 10 s but never becomes ready. Once content changes, the
// wait runs from the last pass that saw a change. After the 2.5 s rewrite, it is again a full
// 3000ms.
TEST_F(Poller, ChangeRestartsTheWaitAndZeroSizeNeverBecomesReady) {
  write_file(dir / "z.png", "");
  add(dir / "z.png");
  EXPECT_EQ(first_ready_within(10s), -1ms);
  EXPECT_EQ(candidates(), 1u);
  // Content arrives: ready 3 s after the pass that saw the last change.
  write_file(dir / "z.png", "now with bytes");
  EXPECT_FALSE(pass());
  clocked.advance(2500ms);
  write_file(dir / "z.png", "now with more bytes");
  EXPECT_FALSE(pass());
  EXPECT_EQ(first_ready_within(5s), 3000ms);
}

// 21600 s is exactly six hours, and that age is kept. One nanosecond more drops both candidates.
// The empty b.jpg can only leave by age.
TEST_F(Poller, OlderThanSixHoursIsDroppedButExactlySixHoursIsYoung) {
  write_file(dir / "a.jpg", "a");
  write_file(dir / "b.jpg", "");  // never ready, so only age can end it
  add(dir / "a.jpg");
  add(dir / "b.jpg");
  clocked.advance(21600s);
  EXPECT_FALSE(pass());
  EXPECT_EQ(candidates(), 2u);
  clocked.advance(1ns);
  EXPECT_FALSE(pass());
  EXPECT_EQ(candidates(), 0u);
  EXPECT_TRUE(pending().empty());
  // A later event brings the file back as a new candidate.
  add(dir / "a.jpg");
  EXPECT_EQ(first_ready_within(5s), 3000ms);
}

// The symlink, the file with a second hard link, the directory and the deleted file are all
// removed at the first pass. None of them becomes pending.
TEST_F(Poller, VanishedLinkedAndNonRegularFilesAreDropped) {
  write_file(dir / "gone.jpg", "x");
  write_file(dir / "target.bin", "photo bytes");
  fs::create_symlink(dir / "target.bin", dir / "link.jpg");
  write_file(dir / "twice.jpg", "photo");
  fs::create_hard_link(dir / "twice.jpg", fresh_folder("elsewhere") / "other-name.jpg");
  fs::create_directories(dir / "folder.jpg");
  for (const char* name : {"gone.jpg", "link.jpg", "twice.jpg", "folder.jpg"}) add(dir / name);
  fs::remove(dir / "gone.jpg");
  EXPECT_FALSE(pass());
  EXPECT_EQ(candidates(), 0u);
  EXPECT_EQ(first_ready_within(5s), -1ms);
}

TEST_F(Poller, FileRemovedAfterFirstLookIsDroppedAtNextPass) {
  write_file(dir / "a.jpg", "x");
  add(dir / "a.jpg");
  EXPECT_FALSE(pass());
  fs::remove(dir / "a.jpg");
  clocked.advance(3s);
  EXPECT_FALSE(pass());
  EXPECT_EQ(candidates(), 0u);
}

// "uploaded" is 8 bytes and its modification time is pinned. That makes the done fingerprint match
// a.jpg exactly, so only b.jpg is offered.
TEST_F(Poller, DoneAndPendingFingerprintsAreNotOfferedAgainButNewVersionsAre) {
  write_file(dir / "a.jpg", "uploaded");
  write_file(dir / "b.jpg", "pending");
  set_mtime_ms(dir / "a.jpg", 1'000'000);
  {
    auto state = clocked.cell.lock();
    state->done_order.push_back((dir / "a.jpg").string() + "|8|1000000");
    state->done_set.insert(state->done_order.back());
  }
  add(dir / "a.jpg");
  add(dir / "b.jpg");
  ASSERT_EQ(first_ready_within(5s), 3000ms);
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].name, "b.jpg");
  // The same versions again: nothing new.
  add(dir / "a.jpg");
  add(dir / "b.jpg");
  EXPECT_EQ(first_ready_within(5s), -1ms);
  EXPECT_EQ(candidates(), 0u);
  // Rewritten content gives new fingerprints for both.
  write_file(dir / "a.jpg", "rewritten");
  write_file(dir / "b.jpg", "rewritten");
  add(dir / "a.jpg");
  add(dir / "b.jpg");
  ASSERT_EQ(first_ready_within(5s), 3000ms);
  EXPECT_EQ(pending().size(), 3u);
}

// Records made in the same pass take consecutive ids.
TEST_F(Poller, TwoFilesReadyInOnePassGiveTwoRecordsInOnePass) {
  write_file(dir / "a.jpg", "a");
  write_file(dir / "b.webp", "b");
  add(dir / "a.jpg");
  add(dir / "b.webp");
  EXPECT_EQ(first_ready_within(5s), 3000ms);
  auto p = pending();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].id, 1u);
  EXPECT_EQ(p[1].id, 2u);
}

// The poller's own loop, in real time, telling the page of a headless application's main
// window.
TEST_F(Poller, TwoFilesReadyInOnePassSendOneReadyEvent) {
  // The shared harness supplies a headless application with a "main" window. `run_poller` can send
  // its ready event to that window's page.
  CommandHarness& h = CommandHarness::get();
  ASSERT_TRUE(listen_for_ready(*h.backend, "main"));
  const int before = ready_events(h.backend->window("main"));
  write_file(dir / "a.jpg", "a");
  write_file(dir / "b.mov", "b");
  add(dir / "a.jpg");
  add(dir / "b.mov");
  // Both seen once and then left alone for six seconds: the loop's first pass finds both ready.
  EXPECT_FALSE(pass());
  clocked.advance(6s);

  std::stop_source stop;
  std::thread loop([&] { fw::run_poller(clocked.cell, h.app, stop.get_token()); });
  ASSERT_TRUE(h.backend->run_until([&] { return pending().size() == 2; }));
  // The loop sends the pass's event before it looks at the stop request again.
  stop.request_stop();
  loop.join();
  // Queued events are delivered to the page before they are counted.
  h.backend->run_pending();
  EXPECT_EQ(ready_events(h.backend->window("main")) - before, 1);
}

TEST_F(Poller, FilesOlderThanTheWatchAreSkipped) {
  {
    auto state = clocked.cell.lock();
    // The watch starts a day after real now. A file just written has both its times before that,
    // so it is dropped.
    state->watches[0].since = real_now_ms() + DAY_MS;  // both file times lie before it
  }
  write_file(dir / "old.jpg", "x");
  add(dir / "old.jpg");
  EXPECT_EQ(first_ready_within(5s), -1ms);
  EXPECT_EQ(candidates(), 0u);
}

// The creation time of the just-written file falls after `since`, which is enough even though the
// modification time is far older.
TEST_F(Poller, OldModificationTimeWithNewCreationTimeIsOffered) {
  {
    auto state = clocked.cell.lock();
    state->watches[0].since = real_now_ms() - 60'000;
  }
  write_file(dir / "copied.jpg", "x");
  set_mtime_ms(dir / "copied.jpg", 946'684'800'000);  // 2000-01-01
  add(dir / "copied.jpg");
  EXPECT_EQ(first_ready_within(5s), 3000ms);
}

// Each limit is inclusive: a file at the limit is fine, and one byte over is too large. Too-large
// files still get a pending record, marked with the flag.
TEST_F(Poller, TooLargeAgainstTheLimitOfItsKind) {
  struct SizeCase {
    const char* name;
    std::uint64_t size;
    bool too_large;
  };
  const SizeCase cases[] = {
      {"at-limit.jpg", fw::MAX_FILE_BYTES, false},
      {"over-limit.png", fw::MAX_FILE_BYTES + 1, true},
      {"at-limit.mp4", fw::MAX_VIDEO_FILE_BYTES, false},
      {"over-limit.webm", fw::MAX_VIDEO_FILE_BYTES + 1, true},
  };
  for (const auto& c : cases) {
    write_sized(dir / c.name, c.size);
    add(dir / c.name);
  }
  // The first call returns at 3000ms, once the photos are ready. The second call starts three
  // seconds after the first look, so the videos are ready after another 3000ms.
  EXPECT_EQ(first_ready_within(10s), 3000ms);  // the photos
  EXPECT_EQ(first_ready_within(10s), 3000ms);  // the videos, 6 s after the first look
  auto p = pending();
  ASSERT_EQ(p.size(), 4u);
  for (const auto& upload : p) {
    for (const auto& c : cases) {
      if (upload.name == c.name) {
        EXPECT_EQ(upload.size, c.size) << c.name;
        EXPECT_EQ(upload.tooLarge, c.too_large) << c.name;
      }
    }
  }
}

TEST_F(Poller, ClockBeforeTheLastChangeIsNotReady) {
  write_file(dir / "a.jpg", "a");
  add(dir / "a.jpg");
  EXPECT_FALSE(pass());
  // With the clock 10 s behind the last recorded change, the elapsed time is negative. The file is
  // not ready and stays a candidate.
  clocked.advance(-10s);
  EXPECT_FALSE(pass());
  EXPECT_EQ(candidates(), 1u);
}

TEST_F(Poller, CandidateWithoutItsWatchIsSkippedWhenReady) {
  write_file(dir / "a.jpg", "a");
  add(dir / "a.jpg");
  EXPECT_FALSE(pass());
  // The watch disappears between the first look and readiness. When the candidate becomes ready,
  // it is dropped instead of being turned into a record.
  clocked.cell.lock()->watches.clear();
  clocked.advance(3s);
  EXPECT_FALSE(pass());
  EXPECT_EQ(candidates(), 0u);
  EXPECT_TRUE(pending().empty());
}

}  // namespace
