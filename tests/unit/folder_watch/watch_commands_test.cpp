// The watched-folder commands through the page: list, add with the scripted picker,
// retarget and remove, and their effect on the store file, pending uploads and candidates.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "commands_harness.h"
#include "fixture.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;

// displayPath swaps a home prefix for "~" only at a component boundary, so /home/anna is not under
// /home/ann. A trailing slash on home is ignored, and with no home the path is shown as it is.
// name is the last component, or the whole display path for "/" and for a path ending in "..".
TEST(WatchInfo, DisplayPathAndNameRelativeToHome) {
  struct Case {
    const char* path;
    std::optional<std::string> home;
    const char* display;
    const char* name;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann", "~", "ann"},
      {"/home/ann/Pictures/Cam", "/home/ann", "~/Pictures/Cam", "Cam"},
      {"/home/ann/Pictures/Cam", "/home/ann/", "~/Pictures/Cam", "Cam"},
      {"/home/anna/Pictures", "/home/ann", "/home/anna/Pictures", "Pictures"},
      {"/", "/home/ann", "/", "/"},
      {"/srv/photos", "/home/ann", "/srv/photos", "photos"},
      {"/home/ann/Pictures", std::nullopt, "/home/ann/Pictures", "Pictures"},
      {"/home/ann/a/..", "/home/ann", "~/a/..", "~/a/.."},
  };
  for (const auto& c : cases) {
    // folderName is absent here; it plays no part in displayPath or name.
    fw::Watch w{"w1", c.path, "org", "Team", "f", std::nullopt, 5};
    fw::WatchInfo info = fw::make_watch_info(w, c.home);
    EXPECT_EQ(info.displayPath, c.display) << c.path;
    EXPECT_EQ(info.name, c.name) << c.path;
  }
  // The page form has the fixed key order id, name, displayPath, orgId, workspaceName, folderId,
  // folderName, with JSON escapes for the quote and tab and null for the absent folderName; since
  // is not included.
  fw::Watch w{"w7", "/home/ann/P", "org", "Team \"A\"\t", "f1", std::nullopt, 5};
  EXPECT_EQ(fw::write_watch_info(fw::make_watch_info(w, "/home/ann")).dump(),
            R"({"id":"w7","name":"P","displayPath":"~/P","orgId":"org","workspaceName":"Team \"A\"\t","folderId":"f1","folderName":null})");
}

// CommandHarness::get() hands every test the same harness, so SetUp resets it first; each test
// then starts with a Pictures/Cam folder under the harness home.
class WatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h.reset();
    pics = h.home / "Pictures";
    fs::create_directories(pics / "Cam");
  }
  // Runs folder_uploads_add and gives the picker the answer.
  pf::PageReply add(const std::string& org, const std::string& workspace,
                    const std::function<void()>& answer, json extra = json::object()) {
    // Extra members are laid over orgId and workspaceName, so folderId and folderName, or a null
    // folderId, reach the command exactly as given.
    json args = {{"orgId", org}, {"workspaceName", workspace}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    // Counting picker requests before sending lets wait_for_picker block until this call's picker
    // is shown, so answer() never runs before the dialog is up.
    const std::size_t before = h.dialogs->requests().size();
    auto id = h.send("main", "folder_uploads_add", args);
    h.wait_for_picker(before + 1);
    answer();
    return h.wait(id);
  }
  // The lambda captures path by reference; add returns only after the reply, so path outlives
  // every use.
  pf::PageReply add_path(const std::string& org, const std::string& workspace,
                         const fs::path& path, json extra = json::object()) {
    return add(org, workspace, [&] { h.dialogs->answer_path(path.string()); }, extra);
  }
  // A copy of the watches, taken while the lock is held; the lock is released at the end of the
  // statement.
  std::vector<fw::Watch> watches() { return fw::lock_folder_watch()->watches; }

  CommandHarness& h = CommandHarness::get();
  fs::path pics;
};

// The list comes from memory in insertion order, with no sorting by organisation (org-b comes
// before org-a), and listing never writes the store file.
TEST_F(WatchCommands, ListIsEmptyThenShowsEveryOrganisationInOrder) {
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_list")), "[]");
  {
    auto state = fw::lock_folder_watch();
    state->watches.push_back({"w1", (h.home / "Pictures").string(), "org-b", "B", std::nullopt,
                              std::nullopt, 1});
    state->watches.push_back({"w2", "/srv/x", "org-a", "A", "f", "Remote", 2});
  }
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_list")),
            R"([{"id":"w1","name":"Pictures","displayPath":"~/Pictures","orgId":"org-b","workspaceName":"B","folderId":null,"folderName":null},)"
            R"({"id":"w2","name":"x","displayPath":"/srv/x","orgId":"org-a","workspaceName":"A","folderId":"f","folderName":"Remote"}])");
  EXPECT_FALSE(fs::exists(h.store_file()));
}

// The picker opens with this title, a parent window, and Downloads under home as its start folder.
// The new id is "w" plus 13 digits, and since is no earlier than that id.
TEST_F(WatchCommands, AddOpensThePickerAndSavesTheNewWatch) {
  const std::uint64_t before = real_now_ms();
  auto reply = add_path("org", "Team A", pics / "Cam", {{"folderId", "f9"}, {"folderName", "Nine"}});
  const std::uint64_t after = real_now_ms();

  const auto req = h.dialogs->requests().back();
  EXPECT_EQ(req.title, "Choose a folder to upload from");
  EXPECT_NE(req.parent, nullptr);
  EXPECT_EQ(req.start_folder, (h.home / "Downloads").string());

  std::smatch m;
  const std::string text = json_text(reply);
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"re(\{"id":"w(\d{13})","name":"Cam","displayPath":"~/Pictures/Cam","orgId":"org","workspaceName":"Team A","folderId":"f9","folderName":"Nine"\})re")))
      << text;
  // The id's digits fall between wall-clock readings taken before and after the add.
  const std::uint64_t id_ms = std::stoull(m[1]);
  EXPECT_GE(id_ms, before);
  EXPECT_LE(id_ms, after);

  auto stored = h.stored();
  ASSERT_EQ(stored.watches.size(), 1u);
  EXPECT_EQ(stored.watches[0].path, (pics / "Cam").string());
  EXPECT_GE(stored.watches[0].since, id_ms);
  EXPECT_LE(stored.watches[0].since, after);
  EXPECT_FALSE(fw::PICKER_OPEN.load());

  // The folder is watched from now on: a new photo in it becomes a candidate.
  write_file(pics / "Cam" / "new.jpg", "x");
  // Polls up to 200 times at 10 ms, about two seconds, for the watcher to record the new file as a
  // candidate.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = fw::lock_folder_watch()->candidates.contains((pics / "Cam" / "new.jpg").string());
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
}

// A null folderId leaves both folderId and folderName absent, in the reply and in memory.
TEST_F(WatchCommands, AddWithoutARemoteFolder) {
  auto reply = add_path("org", "W", pics, {{"folderId", nullptr}});
  EXPECT_NE(json_text(reply).find(R"("folderId":null,"folderName":null})"), std::string::npos);
  ASSERT_EQ(watches().size(), 1u);
  EXPECT_FALSE(watches()[0].folderId);

}

// Every answer that picks no folder leaves no watch and no store file, and it releases the picker.
// A cancel answers null rather than an error; a file, a missing path and a path cut by a NUL all
// answer "not a folder".
TEST_F(WatchCommands, AddAnswersThatChangeNothing) {
  fs::path file = pics / "file.jpg";
  write_file(file, "x");
  struct Case {
    const char* what;
    std::function<void()> answer;
    bool is_error;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled", [&] { h.dialogs->answer_cancel(); }, false, "null"},
      {"not a local path", [&] { h.dialogs->answer_error("the chosen location is not a local path: sftp://x/y"); },
       true, "the chosen location is not a local path: sftp://x/y"},
      {"a file", [&] { h.dialogs->answer_path(file.string()); }, true, "not a folder"},
      {"nothing there", [&] { h.dialogs->answer_path((pics / "missing").string()); }, true,
       "not a folder"},
      // The part before the NUL is a folder; the path as a whole names none.
      {"a folder's name and a NUL", [&] { h.dialogs->answer_path(pics.string() + std::string("\0/x", 3)); },
       true, "not a folder"},
  };
  // The same add runs once per case; PICKER_OPEN must be false after each one, or the next add
  // would answer null without a picker, as OnePickerAtATime shows.
  for (const auto& c : cases) {
    auto reply = add("org", "W", c.answer);
    if (c.is_error) {
      EXPECT_EQ(error_text(reply), c.text) << c.what;
    } else {
      EXPECT_EQ(json_text(reply), c.text) << c.what;
    }
    EXPECT_TRUE(watches().empty()) << c.what;
    EXPECT_FALSE(fs::exists(h.store_file())) << c.what;
    EXPECT_FALSE(fw::PICKER_OPEN.load()) << c.what;
  }
}

// Adding an already watched folder again for the same organisation, with other details or through
// a symbolic link, returns the first reply and saves nothing. Another organisation gets
// "elsewhere:" plus the existing watch's workspace name. A folder nested in a watched one, or
// enclosing it, becomes a separate watch.
TEST_F(WatchCommands, AddingAWatchedFolderAgain) {
  auto first = json_text(add_path("org", "Team A", pics));
  // With the store removed, its continued absence proves that the repeated adds below do not save.
  fs::remove(h.store_file());

  // Same organisation, other details, or through a symbolic link: the existing watch.
  fs::create_directory_symlink(pics, h.home / "link");
  EXPECT_EQ(json_text(add_path("org", "Other", pics, {{"folderId", "x"}})), first);
  EXPECT_EQ(json_text(add_path("org", "Other", h.home / "link")), first);
  EXPECT_FALSE(fs::exists(h.store_file()));

  // Another organisation: where it is watched already.
  EXPECT_EQ(error_text(add_path("org-2", "Mine", pics / ".")), "elsewhere:Team A");

  // A folder inside a watched one, or around it, is a watch of its own.
  add_path("org-2", "Inner", pics / "Cam");
  add_path("org-3", "Outer", h.home);
  // Each of the two separate adds saves, so memory and store both hold three watches.
  ASSERT_EQ(watches().size(), 3u);
  EXPECT_EQ(h.stored().watches.size(), 3u);
}

TEST_F(WatchCommands, OnePickerAtATime) {
  const std::size_t before = h.dialogs->requests().size();
  auto first = h.send("main", "folder_uploads_add", {{"orgId", "org"}, {"workspaceName", "W"}});
  h.wait_for_picker(before + 1);
  const std::size_t shown = before + 1;
  EXPECT_TRUE(fw::PICKER_OPEN.load());

  EXPECT_EQ(json_text(h.call("main", "folder_uploads_add", {{"orgId", "o"}, {"workspaceName", "W"}})),
            "null");
  // The refusal comes back even while a picker is open, so the page check runs before the picker
  // check.
  h.backend->set_page_url("main", "https://www." + std::string(qv::config::APP_HOST) + "/");
  EXPECT_EQ(error_text(h.call("main", "folder_uploads_add", {{"orgId", "o"}, {"workspaceName", "W"}})),
            "not allowed");
  // Restores the app page so the later add in this test is allowed.
  h.backend->set_page_url("main", app_page());
  EXPECT_EQ(h.dialogs->requests().size(), shown);
  EXPECT_TRUE(fw::PICKER_OPEN.load());

  h.dialogs->answer_path(pics.string());
  EXPECT_NE(json_text(h.wait(first)), "null");
  EXPECT_FALSE(fw::PICKER_OPEN.load());

  // Once answered, the picker opens again.
  add("org", "W", [&] { h.dialogs->answer_cancel(); });
  EXPECT_EQ(h.dialogs->requests().size(), shown + 1);
}

// A claim holds only when no other claim does. Once both claims are destroyed, PICKER_OPEN is
// false again, so a request dropped before its answer cannot leave the picker locked.
TEST_F(WatchCommands, ADroppedRequestGivesThePickerBack) {
  {
    fw::PickerClaim claim;
    EXPECT_TRUE(claim.holds());
    fw::PickerClaim second;
    EXPECT_FALSE(second.holds());
  }
  EXPECT_FALSE(fw::PICKER_OPEN.load());
}

// Two watches in different organisations, each with one pending upload and one candidate, plus one
// done fingerprint, so retarget and remove can be shown to touch only their own watch's entries.
class WithPendingAndCandidates : public WatchCommands {
 protected:
  void SetUp() override {
    WatchCommands::SetUp();
    a = h.home / "a";
    b = h.home / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    write_file(a / "1.jpg", "one");
    write_file(b / "2.jpg", "two");
    auto state = fw::lock_folder_watch();
    state->watches.push_back({"wa", a.string(), "org", "A", "fa", "FA", 1});
    state->watches.push_back({"wb", b.string(), "org-2", "B", "fb", "FB", 1});
    state->pending[1] = make_pending(1, "wa", "org", a / "1.jpg");
    state->pending[2] = make_pending(2, "wb", "org-2", b / "2.jpg");
    fw::add_candidate(*state, (a / "3.jpg").string());
    fw::add_candidate(*state, (b / "4.jpg").string());
    state->done_order.push_back("old|1|2");
    state->done_set.insert("old|1|2");
  }
  fs::path a, b;
};

// Retarget returns the updated info and saves. It changes the folderId of only that watch's
// pending uploads; pending[1] keeps remote-wa, and the candidates are left alone.
TEST_F(WithPendingAndCandidates, RetargetChangesTheWatchAndItsPendingUploads) {
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_retarget",
                             {{"id", "wb"}, {"folderId", "new"}, {"folderName", "New"}})),
            R"({"id":"wb","name":"b","displayPath":"~/b","orgId":"org-2","workspaceName":"B","folderId":"new","folderName":"New"})");
  {
    auto state = fw::lock_folder_watch();
    EXPECT_EQ(state->pending[2].folderId, "new");
    EXPECT_EQ(state->pending[1].folderId, "remote-wa");
    EXPECT_EQ(state->candidates.size(), 2u);
  }
  EXPECT_EQ(h.stored().watches[1].folderName, "New");

  // Without the two arguments both become absent.
  EXPECT_NE(json_text(h.call("main", "folder_uploads_retarget", {{"id", "wb"}}))
                .find(R"("folderId":null,"folderName":null})"),
            std::string::npos);
  // Left out of the call, folderId and folderName are cleared in memory and written as null in the
  // store.
  EXPECT_FALSE(fw::lock_folder_watch()->pending[2].folderId);
  EXPECT_FALSE(h.stored().watches[1].folderId);
  EXPECT_NE(h.store_text().find("\"folderId\": null"), std::string::npos);

  // An id that no watch has.
  fs::remove(h.store_file());
  // An unknown id answers null and writes no store file.
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_retarget", {{"id", "nope"}, {"folderId", "x"}})),
            "null");
  EXPECT_FALSE(fs::exists(h.store_file()));
}

// Remove drops the watch along with its pending uploads and candidates, keeps the done
// fingerprints, stops watching its folder and saves. A later done for a removed upload answers
// null.
TEST_F(WithPendingAndCandidates, RemoveDropsTheWatchWithItsPendingUploadsAndCandidates) {
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_remove", {{"id", "wa"}})), "null");
  {
    auto state = fw::lock_folder_watch();
    ASSERT_EQ(state->watches.size(), 1u);
    EXPECT_EQ(state->watches[0].id, "wb");
    EXPECT_FALSE(state->pending.contains(1));
    EXPECT_TRUE(state->pending.contains(2));
    EXPECT_FALSE(state->candidates.contains((a / "3.jpg").string()));
    EXPECT_TRUE(state->candidates.contains((b / "4.jpg").string()));
    EXPECT_TRUE(state->done_set.contains("old|1|2"));
  }
  // Empty, because the only pending upload for org belonged to the removed watch wa.
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_pending", {{"orgId", "org"}})), "[]");
  auto stored = h.stored();
  ASSERT_EQ(stored.watches.size(), 1u);
  EXPECT_EQ(stored.done, std::vector<std::string>{"old|1|2"});
  // A done for the removed upload changes nothing.
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_done", {{"orgId", "org"}, {"id", 1}})), "null");

  // The removed folder is no longer watched; the other one still is.
  write_file(a / "5.jpg", "x");
  write_file(b / "6.jpg", "x");
  // Waiting until b's new file is seen gives the watcher time to act; only then is a's file being
  // absent a sign that a is no longer watched.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = fw::lock_folder_watch()->candidates.contains((b / "6.jpg").string());
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fw::lock_folder_watch()->candidates.contains((a / "5.jpg").string()));

  // An id that no watch has.
  fs::remove(h.store_file());
  // wa is already gone, so removing it again answers null and writes no store file.
  EXPECT_EQ(json_text(h.call("main", "folder_uploads_remove", {{"id", "wa"}})), "null");
  EXPECT_FALSE(fs::exists(h.store_file()));
}

}  // namespace
