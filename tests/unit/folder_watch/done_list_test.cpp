// The fingerprints of uploaded files beyond MAX_DONE_ENTRIES, without the page: which may be
// forgotten (judged from the real file, at a clock the test sets), and how a trim goes past
// the ones that must stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "fixture.h"
#include "folder_watch/done_list.h"
#include "folder_watch/scan.h"
#include "support/files.h"

namespace {

using namespace fwtest;

constexpr std::uint64_t JUNE_2024 = 1'717'243'200'000;
constexpr std::uint64_t YEAR_2031 = 1'924'992'000'000;

std::string fingerprint_of(const fs::path& path) {
  auto st = qv::file_status_nofollow(path);
  EXPECT_TRUE(st.ok()) << path;
  return st.ok() ? fw::make_fingerprint(path.string(), st->size, st->modified_ms()) : "";
}

// A photo written now (so born now), dated `mtime` when given; its fingerprint.
std::string photo(const fs::path& path, std::optional<std::uint64_t> mtime = std::nullopt) {
  write_file(path, "photo " + path.filename().string());
  if (mtime) set_mtime_ms(path, *mtime);
  return fingerprint_of(path);
}

struct DoneState {
  explicit DoneState(std::deque<std::string> order) : state(qv::platform::AppContext{}) {
    state.done_order = std::move(order);
    state.done_set.insert(state.done_order.begin(), state.done_order.end());
  }
  // done_set holds exactly the distinct texts of done_order.
  bool consistent() const {
    std::unordered_set<std::string> distinct(state.done_order.begin(), state.done_order.end());
    return distinct == state.done_set;
  }
  // What a confirmation does with a fingerprint: the trim's plan (for a new one), the looks at
  // the files, then the fingerprint remembered and the list trimmed.
  std::vector<fw::ForgottenEntry> confirm(const std::string& fingerprint, std::uint64_t now_ms) {
    fw::TrimLook look;
    if (!state.done_set.contains(fingerprint)) look = fw::plan_trim(state);
    looked_at_files = static_cast<std::size_t>(
        std::count_if(look.begin(), look.end(), [](const fw::TrimEntry& e) { return e.needs_file; }));
    fw::look_at_files(look);
    return fw::remember_done(state, fingerprint, now_ms, look);
  }
  fw::FolderWatchState state;
  std::size_t looked_at_files = 0;
};

// ---- texts that are no fingerprints: forgotten without a look, however many ----

std::deque<std::string> numbered(int from, int to) {
  std::deque<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

constexpr std::uint64_t NOW = 1'800'000'000'000;

TEST(RememberDone, KeepsTheNewestFiveThousand) {
  DoneState d(numbered(0, 5000));
  d.confirm("new", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.front(), "f1");
  EXPECT_EQ(d.state.done_order.back(), "new");
  EXPECT_FALSE(d.state.done_set.contains("f0"));
  EXPECT_TRUE(d.consistent());

  // A known fingerprint changes nothing.
  d.confirm("f3", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.back(), "new");
}

TEST(RememberDone, ALoadedLongListIsCutAtTheFirstNewFingerprint) {
  DoneState d(numbered(0, 7000));
  d.confirm("f10", NOW);  // known: nothing is cut
  EXPECT_EQ(d.state.done_order.size(), 7000u);
  d.confirm("new", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.front(), "f2001");
  EXPECT_EQ(d.looked_at_files, 0u);
  EXPECT_TRUE(d.consistent());
}

TEST(RememberDone, ATrimmedTextListedAgainLaterStaysKnown) {
  // "dup" stands first and again further on, as a store file may list it.
  std::deque<std::string> order = numbered(0, 4999);
  order.push_front("dup");
  order.push_back("dup");
  ASSERT_EQ(order.size(), 5001u);
  DoneState d(order);
  d.confirm("new", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.front(), "f1");
  EXPECT_TRUE(d.state.done_set.contains("dup"));
  EXPECT_FALSE(d.state.done_set.contains("f0"));
  EXPECT_TRUE(d.consistent());
}

// ---- fingerprints of real files ----

// Whether the catch-up scan could still offer a remembered file, now and fifteen days later
// (the window has then moved past everything made today).
TEST(MayBeOffered, JudgedByTheFileItselfAsTheCatchUpScanWould) {
  const std::uint64_t now = real_now_ms();
  const std::uint64_t later = now + 15 * DAY_MS;
  const fs::path cam = fresh_folder("cam");     // watched for a month
  const fs::path late = fresh_folder("late");   // watched only from an hour from now on
  const fs::path other = fresh_folder("other"); // not watched
  fs::create_directories(cam / "sub");
  const std::vector<fw::Watch> watches = {make_watch("w1", cam, "org", now - 30 * DAY_MS),
                                          make_watch("w2", late, "org", now + 3'600'000)};

  struct Case {
    const char* what;
    std::string text;
    bool now, later;
    std::optional<std::string> status_error;  // a status error given instead of the look
  };
  const std::string gone = photo(cam / "gone.jpg");
  fs::remove(cam / "gone.jpg");
  const std::string changed = photo(cam / "changed.jpg", JUNE_2024);
  write_file(cam / "changed.jpg", "rewritten, and longer");
  set_mtime_ms(cam / "changed.jpg", JUNE_2024);
  const std::string linked = photo(cam / "linked.jpg", JUNE_2024);
  fs::remove(cam / "linked.jpg");
  fs::create_symlink(other / "elsewhere.jpg", cam / "linked.jpg");
  const Case cases[] = {
      {"born today, dated 2024 (a card import)", photo(cam / "import.jpg", JUNE_2024), true, false, std::nullopt},
      {"dated 2031 (a camera with a wrong clock)", photo(cam / "future.jpg", YEAR_2031), true, true, std::nullopt},
      {"modified 13 days ago, born today", photo(cam / "recent.jpg", now - 13 * DAY_MS), true, false, std::nullopt},
      {"gone", gone, false, false, std::nullopt},
      {"changed since (another size)", changed, false, false, std::nullopt},
      {"a link in its place", linked, false, false, std::nullopt},
      {"in a folder that is not watched", photo(other / "moved.jpg"), false, false, std::nullopt},
      {"in a subfolder of a watched folder", photo(cam / "sub" / "deep.jpg"), false, false, std::nullopt},
      {"born and modified before its watch was added", photo(late / "before.jpg"), false, false, std::nullopt},
      {"not a fingerprint", "IMG_0001.jpg", false, false, std::nullopt},
      // Its fingerprint shows the name with U+FFFD: the file itself cannot be found by it.
      {"a name that is not UTF-8", photo(cam / "bad\xff.jpg", JUNE_2024), true, true, std::nullopt},
      {"a status refused for now", photo(cam / "closed.jpg", JUNE_2024), true, true,
       "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    fw::TrimLook look = {fw::TrimEntry{0, c.text, true, std::nullopt}};
    fw::look_at_files(look);
    if (c.status_error) look[0].status = qv::Result<qv::FileStatus>(qv::make_error(*c.status_error));
    EXPECT_EQ(fw::may_be_offered(look[0], watches, now), c.now) << c.what;
    EXPECT_EQ(fw::may_be_offered(look[0], watches, later), c.later) << c.what << ", fifteen days later";
  }
}

// The store of the camera with a wrong clock: its oldest fingerprint is of a photo dated 2031,
// followed by 6,000 of photos that are gone. The one that must stay stays first; the gone
// ones behind it are forgotten, oldest first, at most TRIM_FILE_LOOKS looks a confirmation,
// and five confirmations bring the list back to the limit.
TEST(Trim, AnEntryThatMustStayDoesNotStopTheTrimOfTheOnesBehindIt) {
  const std::uint64_t now = real_now_ms();
  const fs::path cam = fresh_folder("cam");
  const std::string future = photo(cam / "future.jpg", YEAR_2031);
  std::deque<std::string> order = {future};
  for (int i = 0; i < 6000; ++i) {
    order.push_back(fw::make_fingerprint((cam / ("gone-" + std::to_string(i) + ".jpg")).string(), 1000 + i, JUNE_2024));
  }
  DoneState d(order);
  d.state.watches.push_back(make_watch("w1", cam, "org", 1));

  std::vector<std::string> added;
  for (int n = 0; n < 5; ++n) {
    added.push_back(photo(cam / ("new-" + std::to_string(n) + ".jpg")));
    d.confirm(added.back(), now);
    EXPECT_LE(d.looked_at_files, fw::TRIM_FILE_LOOKS) << n;
  }
  std::deque<std::string> expected = {future};
  expected.insert(expected.end(), order.begin() + 1 + 1006, order.end());
  expected.insert(expected.end(), added.begin(), added.end());
  ASSERT_EQ(expected.size(), fw::MAX_DONE_ENTRIES);
  EXPECT_TRUE(d.state.done_order == expected) << "front: " << d.state.done_order.front()
                                              << ", size: " << d.state.done_order.size();
  EXPECT_TRUE(d.consistent());

  // At the limit, every new one forgets one more gone one; the future one is still first.
  added.push_back(photo(cam / "one-more.jpg"));
  d.confirm(added.back(), now);
  EXPECT_EQ(d.state.done_order.size(), fw::MAX_DONE_ENTRIES);
  EXPECT_EQ(d.state.done_order.front(), future);
  EXPECT_EQ(d.state.done_order[1], order[1 + 1007]);
}

// A card import beyond the limit: every remembered file is still in its folder, born today.
// Nothing may go, so the list grows; each confirmation looks at no more files than the bound,
// and at fewer while its looks find nothing. Fifteen days later the trim forgets them, at the
// full number of looks again, and the list is back to the limit.
TEST(Trim, FilesTheScanCanStillOfferStayAndTheLooksAreBounded) {
  const std::uint64_t now = real_now_ms();
  const fs::path cam = fresh_folder("cam");
  std::deque<std::string> order;
  for (std::size_t i = 0; i < fw::MAX_DONE_ENTRIES + 300; ++i) {
    order.push_back(photo(cam / ("IMG_" + std::to_string(i) + ".jpg"), JUNE_2024));
  }
  DoneState d(order);
  d.state.watches.push_back(make_watch("w1", cam, "org", 1));
  const std::size_t looks[] = {256, 128, 64, 32, 16, 8, 8, 8};
  for (std::size_t n = 0; n < std::size(looks); ++n) {
    const auto forgotten = d.confirm(photo(cam / ("more-" + std::to_string(n) + ".jpg"), JUNE_2024), now);
    EXPECT_TRUE(forgotten.empty()) << n;
    EXPECT_EQ(d.looked_at_files, looks[n]) << n;
  }
  EXPECT_EQ(d.state.done_order.size(), fw::MAX_DONE_ENTRIES + 308);

  const std::uint64_t later = now + 15 * DAY_MS;
  std::vector<std::size_t> later_looks;
  for (int n = 0; d.state.done_order.size() > fw::MAX_DONE_ENTRIES && n < 5; ++n) {
    d.confirm(photo(cam / ("later-" + std::to_string(n) + ".jpg")), later);
    later_looks.push_back(d.looked_at_files);
  }
  EXPECT_EQ(later_looks, (std::vector<std::size_t>{8, 256, 47}));
  EXPECT_EQ(d.state.done_order.size(), fw::MAX_DONE_ENTRIES);
  EXPECT_TRUE(d.consistent());
}

// What a trim took out goes back in place when its confirmation is undone, also when the
// entries it took out were apart from each other.
TEST(Trim, RestoringPutsEveryEntryBackWhereItWas) {
  const std::uint64_t now = real_now_ms();
  const fs::path cam = fresh_folder("cam");
  std::deque<std::string> order;
  for (int i = 0; i < 5010; ++i) {
    const fs::path file = cam / ("IMG_" + std::to_string(i) + ".jpg");
    // Among the oldest eleven, every other one is gone; the rest stay.
    order.push_back(i % 2 == 0 && i <= 10 ? fw::make_fingerprint(file.string(), 1, JUNE_2024) : photo(file));
  }
  DoneState d(order);
  d.state.watches.push_back(make_watch("w1", cam, "org", 1));
  const std::string fp = photo(cam / "new.jpg");
  const auto forgotten = d.confirm(fp, now);
  ASSERT_EQ(forgotten.size(), 6u);
  EXPECT_EQ(d.state.done_order.size(), order.size() + 1 - 6);
  EXPECT_EQ(d.state.done_order.front(), order[1]);
  fw::restore_forgotten(d.state, forgotten);
  ASSERT_EQ(d.state.done_order.back(), fp);
  d.state.done_order.pop_back();
  d.state.done_set.erase(fp);
  EXPECT_TRUE(d.state.done_order == order);
  EXPECT_TRUE(d.consistent());
}

TEST(ParseFingerprint, PathSizeAndTimeFromTheLastTwoBars) {
  const auto parts = fw::parse_fingerprint("/p/a|b/IMG.jpg|1234|1717243200000");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->path, "/p/a|b/IMG.jpg");
  EXPECT_EQ(parts->size, 1234u);
  EXPECT_EQ(parts->mtime_ms, 1717243200000u);
  for (const char* text : {"no-time", "/a|1", "/a|1|12x", "/a||5", "/a|1|", "/a|-1|5", "|1|2x"}) {
    EXPECT_FALSE(fw::parse_fingerprint(text)) << text;
  }
}

}  // namespace
