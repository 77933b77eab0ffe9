// The store file cannot be written: the data folder is on a file system of its own (a tmpfs
// mounted in a private mount namespace, as root) that is made read-only, or filled up. Every
// command that changes something answers the write's error and changes nothing, the store
// file keeps the previous state, and once the folder can be written again the next command
// saves the whole state.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands_harness.h"
#include "fixture.h"

namespace {

using namespace fwtest;

// Before any thread starts (the runtime's pools start with the first command), so that every
// thread of the program sees the mounts it makes, and nothing outside it does.
const bool PRIVATE_MOUNTS = [] {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// Fills the file system of `folder` with one file until a write finds no room.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(64 * 1024, 'f');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
  }
  ::close(fd);
}

class StoreFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PRIVATE_MOUNTS) << "a private mount namespace (these tests run as root)";
    h.reset();
    fs::create_directories(h.data);
    ASSERT_EQ(::mount("tmpfs", h.data.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << qv::os_error_text(errno);
    mounted = true;
    dir = h.home / "cam";
    fs::create_directories(dir);
    fs::create_directories(h.home / "new");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) write_file(dir / name, name);
    auto state = fw::lock_folder_watch();
    state->watches.push_back({"w1", dir.string(), "org", "W", "f1", "Remote", 1});
    std::uint64_t id = 1;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
      state->pending[id] = make_pending(id, "w1", "org", dir / name);
      ++id;
    }
  }
  void TearDown() override {
    if (mounted) {
      EXPECT_EQ(::umount2(h.data.c_str(), MNT_DETACH), 0);
    }
  }
  pf::PageReply done(std::uint64_t id) { return h.call("main", "folder_uploads_done", {{"orgId", "org"}, {"id", id}}); }
  std::string fingerprint(std::uint64_t id) { return fw::lock_folder_watch()->pending.at(id).fingerprint; }

  CommandHarness& h = CommandHarness::get();
  fs::path dir;
  bool mounted = false;
};

TEST_F(StoreFailures, EachCommandAnswersTheErrorAndTheStoreKeepsThePreviousState) {
  struct Case {
    const char* what;
    std::function<void()> break_it, mend_it;
    const char* error;
    std::set<std::string> left_while_broken;  // beside the store in the data folder
  };
  const fs::path filler = h.data / "filler";
  const fs::path leftover = h.store_file().parent_path() / "folder-uploads.json.tmp";
  const Case cases[] = {
      // A save cut short left its temporary file, which cannot be removed now: the error is
      // still the folder's, not that the name is taken.
      {"read-only, with a cut-short save's temporary file",
       [&] {
         write_file(leftover, "{\"watches\": [");
         ASSERT_EQ(::mount(nullptr, h.data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
       },
       [&] { ASSERT_EQ(::mount(nullptr, h.data.c_str(), nullptr, MS_REMOUNT, nullptr), 0); },
       "Read-only file system (os error 30)", {"folder-uploads.json", "folder-uploads.json.tmp"}},
      {"full", [&] { fill(filler); }, [&] { fs::remove(filler); }, "No space left on device (os error 28)",
       {"folder-uploads.json"}},
  };
  std::uint64_t next = 1;  // the next pending upload to confirm
  std::vector<std::string> confirmed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A first confirmation is saved as usual.
    confirmed.push_back(fingerprint(next));
    ASSERT_EQ(json_text(done(next++)), "null");
    const std::string before = h.store_text();
    ASSERT_EQ(h.stored().done, confirmed);
    const std::vector<fw::Watch> watches = fw::lock_folder_watch()->watches;

    c.break_it();
    const std::string fp = fingerprint(next);
    EXPECT_EQ(error_text(done(next)), c.error);
    // Confirmed twice at once, as a page that tries again after a time-out does: neither is
    // told that it was saved.
    for (int pair = 0; pair < 10; ++pair) {
      const auto one = h.send("main", "folder_uploads_done", {{"orgId", "org"}, {"id", next}});
      const auto two = h.send("main", "folder_uploads_done", {{"orgId", "org"}, {"id", next}});
      EXPECT_EQ(error_text(h.wait(one)), c.error) << pair;
      EXPECT_EQ(error_text(h.wait(two)), c.error) << pair;
    }
    {
      auto state = fw::lock_folder_watch();
      EXPECT_TRUE(state->pending.contains(next)) << "the upload is pending again";
      EXPECT_FALSE(state->done_set.contains(fp));
      EXPECT_EQ(std::vector<std::string>(state->done_order.begin(), state->done_order.end()), confirmed);
    }
    EXPECT_EQ(error_text(h.call("main", "folder_uploads_retarget", {{"id", "w1"}, {"folderId", "f2"}})), c.error);
    EXPECT_EQ(error_text(h.call("main", "folder_uploads_remove", {{"id", "w1"}})), c.error);
    const auto picks = h.dialogs->requests().size();
    auto adding = h.send("main", "folder_uploads_add", {{"orgId", "org"}, {"workspaceName", "W2"}});
    h.wait_for_picker(picks + 1);
    h.dialogs->answer_path((h.home / "new").string());
    EXPECT_EQ(error_text(h.wait(adding)), c.error);
    EXPECT_FALSE(fw::PICKER_OPEN.load());
    {
      auto state = fw::lock_folder_watch();
      EXPECT_EQ(state->watches, watches) << "not added, retargeted or removed";
      EXPECT_EQ(state->pending.size(), 4u - confirmed.size());
      for (const auto& [id, upload] : state->pending) EXPECT_EQ(upload.folderId, "remote-w1") << id;
      EXPECT_TRUE(state->unsaved.empty());
    }
    EXPECT_EQ(json_text(h.call("main", "folder_uploads_list")).find("W2"), std::string::npos);
    EXPECT_EQ(h.store_text(), before);
    // Nothing half-written is left beside it.
    EXPECT_EQ(names_in(h.store_file().parent_path()), c.left_while_broken);

    // Writable again: the next command saves the whole state (confirmed twice at once, both
    // answers are null), and nothing is left beside the store.
    c.mend_it();
    confirmed.push_back(fp);
    const auto one = h.send("main", "folder_uploads_done", {{"orgId", "org"}, {"id", next}});
    const auto two = h.send("main", "folder_uploads_done", {{"orgId", "org"}, {"id", next}});
    EXPECT_EQ(json_text(h.wait(one)), "null");
    EXPECT_EQ(json_text(h.wait(two)), "null");
    ++next;
    const fw::Stored stored = h.stored();
    EXPECT_EQ(stored.watches, watches);
    EXPECT_EQ(stored.done, confirmed);
    EXPECT_EQ(names_in(h.store_file().parent_path()), std::set<std::string>{"folder-uploads.json"});
  }
}

}  // namespace
