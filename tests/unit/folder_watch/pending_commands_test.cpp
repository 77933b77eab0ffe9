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
  auto end = read("org", 3, 10, 5);
  ASSERT_EQ(end.kind, pf::PageReply::Kind::Bytes) << end.error;
  EXPECT_TRUE(end.bytes.empty());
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
