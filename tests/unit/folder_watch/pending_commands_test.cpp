// The pending-upload commands through the page: the organisation's list, chunk reads with
// their errors, and confirmations with the store file they write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands_harness.h"
#include "support/json.h"
#include "fixture.h"
#include "folder_watch/poller.h"
#include "folder_watch/scan.h"
#include "folder_watch/store.h"
#include <set>

namespace {

using namespace fwtest;

class PendingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h.reset();
    dir = h.home / "cam";
    fs::create_directories(dir);
    write_file(dir / "a.jpg", "abcdefghij");
    write_file(dir / "b.jpg", "B");
    write_file(dir / "c.jpg", "C");
    auto state = fw::lock_folder_watch();
    state->watches.push_back({"w1", dir.string(), "org", "W", "f1", std::nullopt, 1});
    // Inserted out of id order; two organisations.
    state->pending[7] = make_pending(7, "w1", "org", dir / "c.jpg");
    state->pending[3] = make_pending(3, "w1", "org", dir / "a.jpg");
    state->pending[5] = make_pending(5, "w1", "org-2", dir / "b.jpg");
    state->pending[9] = make_pending(9, "w1", "org", dir / "big.jpg", /*too_large=*/true);
  }
  pf::PageReply read(const std::string& org, std::uint64_t id, std::uint64_t offset,
                     std::uint64_t len) {
    return h.call("main", "folder_uploads_read",
                  {{"orgId", org}, {"id", id}, {"offset", offset}, {"len", len}});
  }
  pf::PageReply done(const std::string& org, std::uint64_t id) {
    return h.call("main", "folder_uploads_done", {{"orgId", org}, {"id", id}});
  }
  CommandHarness& h = CommandHarness::get();
  fs::path dir;
};

TEST_F(PendingCommands, EachOrganisationSeesItsOwnAscendingById) {
  const std::string a = (dir / "a.jpg").string();
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_pending", {{"orgId", "org-2"}})),
            R"([{"id":5,"watchId":"w1","orgId":"org-2","folderId":"remote-w1","name":"b.jpg","mime":"image/jpeg","size":1,"tooLarge":false}])");
  const std::string org = json_text(h.call("main", "folder_uploads_pending", {{"orgId", "org"}}));
  auto list = json::parse(org);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 3);
  EXPECT_EQ(list[1]["id"], 7);
  EXPECT_EQ(list[2]["id"], 9);
  EXPECT_EQ(list[2]["tooLarge"], true);
  EXPECT_EQ(org.find(a), std::string::npos) << "the path is never sent";
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_pending", {{"orgId", "nobody"}})), "[]");
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_pending", {{"orgId", "ORG"}})), "[]");
}

TEST_F(PendingCommands, ReadGivesRawBytes) {
  auto r = read("org", 3, 2, 5);
  ASSERT_EQ(r.kind, pf::PageReply::Kind::Bytes) << r.error;
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "cdefg");
  for (std::uint64_t offset : {std::uint64_t{10}, std::uint64_t{1} << 53, std::uint64_t{1} << 62,
                               (std::uint64_t{1} << 63) - 1}) {
    auto end = read("org", 3, offset, 5);
    ASSERT_EQ(end.kind, pf::PageReply::Kind::Bytes) << offset << ": " << end.error;
    EXPECT_TRUE(end.bytes.empty()) << offset;
  }
}

TEST_F(PendingCommands, ReadErrorsLeaveThePendingUploadInPlace) {
  fs::remove(dir / "c.jpg");
  struct Case {
    const char* org;
    std::uint64_t id, offset;
    const char* error;
  };
  const Case cases[] = {
      {"org", 42, 0, "gone"},                      // no such id
      {"org", 5, 0, "gone"},                       // another organisation's
      {"org", 9, 0, "too large"},                  // not even opened (the file does not exist)
      {"org", 7, 0, "gone"},                       // deleted
      {"org", 3, std::uint64_t{1} << 63, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(read(c.org, c.id, c.offset, 4)), c.error) << c.id;
  }
  write_file(dir / "a.jpg", "changed!!!!");
  EXPECT_EQ(error_text(read("org", 3, 0, 4)), "changed");
  EXPECT_EQ(fw::lock_folder_watch()->pending.size(), 4u);
}

TEST_F(PendingCommands, APipeInThePlaceOfAPendingPhotoIsChangedAtOnceAndReadsGoOn) {
  fs::remove(dir / "a.jpg");
  ASSERT_EQ(::mkfifo((dir / "a.jpg").c_str(), 0644), 0);
  // More reads at once than the blocking pool has threads: a read that waited for a writer
  // would hold its thread for ever, and the last ones would never start.
  std::vector<std::uint64_t> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(h.send("main", "folder_uploads_read", {{"orgId", "org"}, {"id", 3}, {"offset", 0}, {"len", 4}}));
  }
  ASSERT_TRUE(h.backend->run_until([&] {
    return std::all_of(sent.begin(), sent.end(), [&](std::uint64_t id) { return h.backend->reply(id).has_value(); });
  }));
  for (std::uint64_t id : sent) EXPECT_EQ(error_text(h.wait(id)), "changed");
  auto r = read("org", 7, 0, 4);
  ASSERT_EQ(r.kind, pf::PageReply::Kind::Bytes) << r.error;
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "C");
  EXPECT_TRUE(fw::lock_folder_watch()->pending.contains(3));
}

TEST_F(PendingCommands, DoneRemembersTheFingerprintAndSaves) {
  const std::string fp = fw::lock_folder_watch()->pending[3].fingerprint;
  EXPECT_EQ(json_text(done("org", 3)), "null");
  {
    auto state = fw::lock_folder_watch();
    EXPECT_FALSE(state->pending.contains(3));
    EXPECT_TRUE(state->done_set.contains(fp));
  }
  EXPECT_EQ(h.stored().done, std::vector<std::string>{fp});
  EXPECT_EQ(error_text(read("org", 3, 0, 1)), "gone");

  // Again, or for another organisation's upload: null and nothing saved.
  fs::remove(h.store_file());
  EXPECT_EQ(json_text(done("org", 3)), "null");
  EXPECT_EQ(json_text(done("org", 5)), "null");
  EXPECT_FALSE(fs::exists(h.store_file()));
  EXPECT_TRUE(fw::lock_folder_watch()->pending.contains(5));

  // A fingerprint that is known already is saved again, without a second entry.
  {
    auto state = fw::lock_folder_watch();
    state->pending[11] = make_pending(11, "w1", "org", dir / "a.jpg");
  }
  EXPECT_EQ(json_text(done("org", 11)), "null");
  EXPECT_EQ(h.stored().done, std::vector<std::string>{fp});
}

TEST_F(PendingCommands, TheStoreKeepsTheNewestFiveThousand) {
  {
    auto state = fw::lock_folder_watch();
    for (int i = 0; i < 5000; ++i) {
      state->done_order.push_back("old-" + std::to_string(i));
      state->done_set.insert(state->done_order.back());
    }
  }
  const std::string fp = fw::lock_folder_watch()->pending[7].fingerprint;
  EXPECT_EQ(json_text(done("org", 7)), "null");
  auto stored = h.stored();
  ASSERT_EQ(stored.done.size(), 5000u);
  EXPECT_EQ(stored.done.front(), "old-1");
  EXPECT_EQ(stored.done.back(), fp);
}

// Confirmations sent together share store writes, and each is answered only once a write
// holding it is on disk.
TEST_F(PendingCommands, EachConfirmationIsOnDiskWhenItIsAnswered) {
  constexpr std::uint64_t N = 300;
  std::map<std::uint64_t, std::string> fingerprints;  // by command
  {
    auto state = fw::lock_folder_watch();
    for (std::uint64_t i = 0; i < N; ++i) {
      const fs::path file = dir / ("many-" + std::to_string(i) + ".jpg");
      write_file(file, std::to_string(i));
      state->pending[100 + i] = make_pending(100 + i, "w1", "org", file);
    }
  }
  std::vector<std::uint64_t> sent;
  for (std::uint64_t i = 0; i < N; ++i) {
    const std::string fp = fw::lock_folder_watch()->pending.at(100 + i).fingerprint;
    sent.push_back(h.send("main", "folder_uploads_done", {{"orgId", "org"}, {"id", 100 + i}}));
    fingerprints[sent.back()] = fp;
  }
  // Looked at on the UI thread as each answer arrives: the store already holds it.
  std::set<std::uint64_t> answered;
  std::vector<std::string> missing;
  ASSERT_TRUE(h.backend->run_until([&] {
    for (std::uint64_t command : sent) {
      if (answered.contains(command) || !h.backend->reply(command)) continue;
      answered.insert(command);
      if (h.store_text().find(fingerprints[command]) == std::string::npos) missing.push_back(fingerprints[command]);
    }
    return answered.size() == sent.size();
  }));
  EXPECT_TRUE(missing.empty()) << missing.size() << " answered before they were on disk, e.g. " << missing.front();
  for (std::uint64_t command : sent) EXPECT_EQ(json_text(h.wait(command)), "null");
  EXPECT_EQ(h.stored().done.size(), N);
  EXPECT_TRUE(fw::lock_folder_watch()->unsaved.empty());
}

// A card import of more files than MAX_DONE_ENTRIES, with the camera's dates kept (modified in
// 2024, born today, as file managers and import tools copy them), all confirmed: after a
// restart (the store read anew, the catch-up scan, the poller) none is offered again.
TEST_F(PendingCommands, SixThousandConfirmedFilesAreNotOfferedAgainAfterARestart) {
  constexpr std::uint64_t N = 6000, AT_ONCE = 100;
  const fs::path import = h.home / "import";
  fs::create_directories(import);
  {
    auto state = fw::lock_folder_watch();
    state->watches.push_back({"w2", import.string(), "org", "W", std::nullopt, std::nullopt, 1});
    for (std::uint64_t i = 0; i < N; ++i) {
      const fs::path file = import / ("IMG_" + std::to_string(i) + ".jpg");
      write_file(file, "photo " + std::to_string(i));
      set_mtime_ms(file, 1'717'243'200'000 + i * 1000);  // 2024-06-01
      state->pending[1000 + i] = make_pending(1000 + i, "w2", "org", file);
    }
  }
  for (std::uint64_t from = 0; from < N; from += AT_ONCE) {
    std::vector<std::uint64_t> sent;
    for (std::uint64_t i = from; i < from + AT_ONCE; ++i) sent.push_back(h.send("main", "folder_uploads_done", {{"orgId", "org"}, {"id", 1000 + i}}));
    for (std::uint64_t command : sent) ASSERT_EQ(json_text(h.wait(command)), "null");
  }
  EXPECT_EQ(h.stored().done.size(), N);

  // The restart: a state of its own from the store file, as init_folder_uploads makes it.
  CellWithClock restarted(h.app);
  {
    fw::Stored stored = fw::load_store(h.app);
    auto state = restarted.cell.lock();
    state->watches = stored.watches;
    state->done_order.assign(stored.done.begin(), stored.done.end());
    state->done_set.insert(stored.done.begin(), stored.done.end());
  }
  fw::catch_up_scan(restarted.cell, fw::wall_clock_ms);
  EXPECT_GE(restarted.cell.lock()->candidates.size(), N) << "the scan finds them all";
  fw::run_poller_pass(restarted.cell);
  restarted.advance(std::chrono::seconds(4));
  fw::run_poller_pass(restarted.cell);
  auto state = restarted.cell.lock();
  EXPECT_TRUE(state->candidates.empty());
  std::size_t offered = 0, unconfirmed = 0;
  for (const auto& [id, upload] : state->pending) {
    offered += upload.watchId == "w2";
    unconfirmed += upload.watchId == "w1";
  }
  EXPECT_EQ(offered, 0u);
  // The fixture's photos were never confirmed: those are offered.
  EXPECT_EQ(unconfirmed, 3u);
}

// The list is written straight into its text; it must be exactly the text the JSON writer
// gives for the same records, whatever the texts hold.
TEST(PendingList, WrittenAsTheJsonWriterWritesIt) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "IMG_0001.jpg"},
      {"empty", ""},
      {"quote and backslash", "a\"b\\c.jpg"},
      {"control characters", std::string("tab\tnew\nline\x01\x1f\x7f") + std::string(1, '\0')},
      {"UTF-8", "Été 2024 \xe6\x97\xa5\xf0\x9f\x93\xb7.jpg"},
      {"not UTF-8", "bad\xff\xfe\xc3(\xe2\x82.jpg"},
      {"cut short at the end", "photo\xe6\x97"},
  };
  std::vector<fw::PendingUpload> uploads;
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    fw::PendingUpload p;
    p.id = id++;
    p.watchId = c.text;
    p.orgId = "org " + c.text;
    if (id % 2) p.folderId = c.text;  // and absent (null) in every other record
    p.name = c.text;
    p.mime = "image/jpeg";
    p.size = id == 2 ? UINT64_MAX : id * 1000;
    p.tooLarge = id % 3 == 0;
    p.path = "/never/sent/" + c.text;
    p.fingerprint = "never sent";
    uploads.push_back(p);
    json one = json::array({fw::pending_upload_json(p)});
    EXPECT_EQ(fw::write_pending_list({p}), qv::json::json_compact(one)) << c.what;
  }
  json all = json::array();
  for (const auto& p : uploads) all.push_back(fw::pending_upload_json(p));
  EXPECT_EQ(fw::write_pending_list(uploads), qv::json::json_compact(all));
  EXPECT_EQ(fw::write_pending_list({}), "[]");

  // Straight from the map: that organisation's records only, in the order of their ids.
  std::map<std::uint64_t, fw::PendingUpload> pending;
  for (auto p : uploads) {
    p.orgId = p.id % 2 ? "org" : "org-other";
    pending[p.id] = p;
    p.id += 1000;
    p.orgId = "org-other";
    pending[p.id] = p;
  }
  auto copies = fw::pending_for_org(pending, "org");
  ASSERT_EQ(copies.size(), (uploads.size() + 1) / 2);
  fw::sort_pending_by_id(copies);
  EXPECT_EQ(fw::write_pending_list(pending, "org"), fw::write_pending_list(copies));
  EXPECT_EQ(fw::write_pending_list(pending, "none"), "[]");
}

TEST_F(PendingCommands, ALongListComesWholeAndInOrder) {
  // Long enough for the memory it took to be given back after the reply.
  constexpr std::uint64_t N = 6000;
  {
    auto state = fw::lock_folder_watch();
    for (std::uint64_t id = 100 + 2 * N; id > 100; id -= 2) {
      state->pending[id] = make_pending(id, "w1", id % 4 ? "org" : "org-2", dir / "a.jpg");
    }
  }
  auto list = json::parse(json_text(h.call("main", "folder_uploads_pending", {{"orgId", "org"}})));
  ASSERT_EQ(list.size(), N / 2 + 3);  // and 3, 7 and 9 from the fixture
  std::uint64_t last = 0;
  for (const auto& upload : list) {
    EXPECT_EQ(upload["orgId"], "org");
    EXPECT_LT(last, upload["id"].get<std::uint64_t>());
    last = upload["id"].get<std::uint64_t>();
  }
}

}  // namespace
