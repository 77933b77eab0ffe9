#include "support/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <atomic>

#include "file_size_limit.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string slurp(const fs::path& p) { return qv::read_whole_file(p).value(); }
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

using FileStatusTest = TempDir;

TEST_F(FileStatusTest, ReportsTypeLinksSizeAndTimesWithoutFollowingLinks) {
  const fs::path file = write("a.jpg", "12345");
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto st = qv::file_status_nofollow(file);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->type, qv::FileType::regular);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->link_count, 1u);
  EXPECT_TRUE(st->is_single_link_regular());
  EXPECT_EQ(st->modified_ms(), 1'700'000'000'123u);
  if (st->birth) {  // not every file system keeps a creation time
    EXPECT_GT(st->birth_ms(), 1'700'000'000'000u);
  }

  // The status of the opened file is the same record.
  auto handle = qv::open_read_nofollow(file);
  ASSERT_TRUE(handle.ok()) << handle.error();
  auto by_fd = qv::file_status(handle->fd());
  ASSERT_TRUE(by_fd.ok());
  EXPECT_EQ(by_fd->size, st->size);
  EXPECT_EQ(by_fd->modified_ms(), st->modified_ms());
  EXPECT_EQ(by_fd->birth_ms(), st->birth_ms());

  // A second hard link makes the file no longer a plain single-link file.
  ASSERT_EQ(link(file.c_str(), (dir_ / "b.jpg").c_str()), 0);
  EXPECT_EQ(qv::file_status_nofollow(file)->link_count, 2u);
  EXPECT_FALSE(qv::file_status_nofollow(file)->is_single_link_regular());

  // A symbolic link is reported as such, not as its target.
  fs::create_symlink(file, dir_ / "link.jpg");
  EXPECT_EQ(qv::file_status_nofollow(dir_ / "link.jpg")->type, qv::FileType::symlink);
  EXPECT_EQ(qv::file_status_nofollow(dir_)->type, qv::FileType::directory);

  auto missing = qv::file_status_nofollow(dir_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(FileStatusTest, TimeBefore1970CountsAsZero) {
  const fs::path file = write("old.png", "x");
  const timespec times[2] = {{0, UTIME_OMIT}, {-86'400, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto st = qv::file_status_nofollow(file);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->modified.has_value());
  EXPECT_EQ(st->modified->seconds, -86'400);
  EXPECT_EQ(st->modified_ms(), 0u);
}

using OpenTest = TempDir;

TEST_F(OpenTest, RefusesFinalSymbolicLink) {
  const fs::path file = write("f", "data");
  fs::create_symlink(file, dir_ / "l");
  EXPECT_TRUE(qv::open_read_nofollow(file).ok());
  auto via_link = qv::open_read_nofollow(dir_ / "l");
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error(), "Too many levels of symbolic links (os error 40)");
  // Links earlier in the path are followed.
  fs::create_directory_symlink(dir_, dir_ / "d");
  EXPECT_TRUE(qv::open_read_nofollow(dir_ / "d" / "f").ok());
  // The descriptor is not inherited by programs the process starts.
  auto h = qv::open_read_nofollow(file);
  EXPECT_TRUE(fcntl(h->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(OpenTest, ANamedPipeOpensAtOnceAndShowsWhatItIs) {
  const fs::path fifo = dir_ / "photo.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // No writer: a waiting open would never return (the alarm ends the program instead).
  alarm(10);
  auto h = qv::open_read_nofollow(fifo);
  alarm(0);
  ASSERT_TRUE(h.ok()) << h.error();
  auto st = qv::file_status(h->fd());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->type, qv::FileType::other);

  // A regular file's descriptor waits again once the flag is cleared.
  auto file = qv::open_read_nofollow(write("f", "data"));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(fcntl(file->fd(), F_GETFL) & O_NONBLOCK);
  ASSERT_TRUE(qv::clear_nonblocking(file->fd()).ok());
  EXPECT_FALSE(fcntl(file->fd(), F_GETFL) & O_NONBLOCK);
}

// A path text with a NUL would reach the system as its prefix, which here names a real file
// or folder: every call refuses it instead.
TEST_F(OpenTest, PathsHoldingANulAreRefusedNotCut) {
  const fs::path file = write("store.json", "real content");
  const fs::path with_nul(file.native() + std::string("\0.tmp", 5));
  const fs::path folder_nul(dir_.native() + std::string("\0", 1));
  const std::string refused(qv::PATH_HOLDS_NUL);
  auto error_of = [](const auto& result) { return result.ok() ? std::string("<done>") : result.error(); };

  EXPECT_EQ(error_of(qv::file_status_nofollow(with_nul)), refused);
  EXPECT_EQ(error_of(qv::open_read_nofollow(with_nul)), refused);
  EXPECT_EQ(error_of(qv::read_whole_file(with_nul)), refused);
  EXPECT_EQ(error_of(qv::replace_file_atomically(with_nul, "new", "tmp")), refused);
  EXPECT_EQ(error_of(qv::replace_file_atomically(folder_nul / "x.json", "new", "json.tmp")), refused);
  EXPECT_EQ(slurp(file), "real content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

using ReplaceTest = TempDir;

// Forwards each call to the system and notes it, naming descriptors by the file they opened
// (relative to the test folder, which itself is "."); can make the flush of one name fail.
class RecordingOps : public qv::FileOps {
 public:
  explicit RecordingOps(fs::path root) : root_(std::move(root)) {}
  int open(const char* path, int flags, mode_t mode) const override {
    const int fd = FileOps::open(path, flags, mode);
    if (fd >= 0) names_[fd] = name(path);
    calls.push_back("open " + name(path));
    return fd;
  }
  ssize_t write(int fd, const void* bytes, std::size_t count) const override {
    calls.push_back("write " + names_[fd]);
    return FileOps::write(fd, bytes, count);
  }
  int fsync(int fd) const override {
    calls.push_back("fsync " + names_[fd]);
    if (names_[fd] == fail_fsync_of) {
      errno = EIO;
      return -1;
    }
    return FileOps::fsync(fd);
  }
  int close(int fd) const override {
    calls.push_back("close " + names_[fd]);
    return FileOps::close(fd);
  }
  int rename(const char* from, const char* to) const override {
    calls.push_back("rename " + name(from) + " " + name(to));
    return FileOps::rename(from, to);
  }
  int unlink(const char* path) const override {
    calls.push_back("unlink " + name(path));
    return FileOps::unlink(path);
  }

  std::string fail_fsync_of;
  mutable std::vector<std::string> calls;

 private:
  std::string name(const char* path) const { return fs::path(path).lexically_relative(root_).string(); }
  fs::path root_;
  mutable std::map<int, std::string> names_;
};

TEST_F(ReplaceTest, TheFolderIsFlushedAfterTheRename) {
  const fs::path target = write("store.json", "old");
  RecordingOps ops(dir_);
  ASSERT_TRUE(qv::replace_file_atomically(target, "new", "json.tmp", ops).ok());
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "unlink store.json.tmp", "open store.json.tmp", "write store.json.tmp",
                           "fsync store.json.tmp", "close store.json.tmp", "rename store.json.tmp store.json",
                           "open .", "fsync .", "close ."}));
  EXPECT_EQ(slurp(target), "new");
}

TEST_F(ReplaceTest, AFolderFlushThatFailsIsReportedWithTheNewContentInPlace) {
  const fs::path target = write("store.json", "old");
  RecordingOps ops(dir_);
  ops.fail_fsync_of = ".";
  auto r = qv::replace_file_atomically(target, "new", "json.tmp", ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Input/output error (os error 5)");
  EXPECT_EQ(ops.calls.back(), "close .");
  // The rename stands: nothing is undone and no temporary file is left.
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"store.json"});
}

TEST_F(ReplaceTest, WritesThroughTemporaryFileNextToTarget) {
  struct Name {
    const char *target, *extension, *temp;
  } names[] = {
      {"folder-uploads.json", "json.tmp", "folder-uploads.json.tmp"},
      {".window-state.json", "json.tmp", ".window-state.json.tmp"},
      {"app.quorvane.desktop.desktop", "desktop.tmp", "app.quorvane.desktop.desktop.tmp"},
      {"Quorvane.desktop", "desktop.tmp", "Quorvane.desktop.tmp"},
      {"mimeapps.list", "list.tmp", "mimeapps.list.tmp"},
  };
  for (const auto& n : names) EXPECT_EQ(qv::temporary_path_for(dir_ / n.target, n.extension), dir_ / n.temp);

  const fs::path target = dir_ / "folder-uploads.json";
  ASSERT_TRUE(qv::replace_file_atomically(target, "first", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(qv::replace_file_atomically(target, "second, longer", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "second, longer");
  ASSERT_TRUE(qv::replace_file_atomically(target, "", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"folder-uploads.json"});

  // What a save cut short left at the name (here a longer text) is replaced, not appended to.
  write("folder-uploads.json.tmp", "a save that was killed half-way through a much longer text");
  ASSERT_TRUE(qv::replace_file_atomically(target, "third", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "third");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"folder-uploads.json"});
}

// Another process plants a link to a file of the user's at the temporary file's name: before
// the save, and between the removal of what stood there and the creation, as if it had raced
// the save. Neither link is followed, neither becomes the target.
class PlantingOps : public qv::FileOps {
 public:
  PlantingOps(fs::path victim, int plant_count) : victim_(std::move(victim)), left_(plant_count) {}
  int open(const char* path, int flags, mode_t mode) const override {
    if ((flags & O_CREAT) && left_ > 0) {
      --left_;
      std::error_code ec;
      fs::create_symlink(victim_, path, ec);
      if (!ec) planted.push_back(path);
    }
    return FileOps::open(path, flags, mode);
  }
  mutable std::vector<fs::path> planted;

 private:
  fs::path victim_;
  mutable int left_;
};

TEST_F(ReplaceTest, ALinkPlantedAtTheTemporaryNameIsNeitherFollowedNorMovedIn) {
  const fs::path victim = write("victim", "the user's other file");
  const fs::path target = write(".window-state.json", "old");
  const fs::path temp = dir_ / ".window-state.json.tmp";

  // Planted before: removed (the link, not what it points to), and the save goes on.
  fs::create_symlink(victim, temp);
  ASSERT_TRUE(qv::replace_file_atomically(target, "new", "json.tmp").ok());
  EXPECT_EQ(slurp(victim), "the user's other file");
  EXPECT_EQ(qv::file_status_nofollow(target)->type, qv::FileType::regular);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{".window-state.json", "victim"}));

  // Planted in between: the creation fails, the save with it, and nothing is written through
  // the link or moved over the target.
  PlantingOps racing(victim, 1);
  auto r = qv::replace_file_atomically(target, "newer", "json.tmp", racing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  ASSERT_EQ(racing.planted.size(), 1u);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(victim), "the user's other file");
  EXPECT_EQ(fs::read_symlink(temp), victim);

  // The next save clears it away.
  ASSERT_TRUE(qv::replace_file_atomically(target, "newest", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "newest");
  EXPECT_EQ(slurp(victim), "the user's other file");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{".window-state.json", "victim"}));
}

// Files the earlier naming left when saves were cut short ("<stem>.<6 letters or digits>.<ext>")
// go at the first save of their target; nothing else does.
TEST_F(ReplaceTest, LeftoversOfTheEarlierNamingAreRemovedAtTheFirstSave) {
  const fs::path victim = write("victim", "v");
  const fs::path target = write("folder-uploads.json", "old");
  const std::vector<std::string> leftovers = {"folder-uploads.Xk3j9a.json.tmp", "folder-uploads.000000.json.tmp",
                                              "folder-uploads.ZZZZZZ.json.tmp"};
  for (const auto& name : leftovers) write(name, "{\"watches\": [");
  fs::create_symlink(victim, dir_ / "folder-uploads.lInK42.json.tmp");
  const std::set<std::string> others = {
      "folder-uploads.Xk3j9.json.tmp",     // five characters
      "folder-uploads.Xk3j9ab.json.tmp",   // seven
      "folder-uploads.Xk-j9a.json.tmp",    // not a letter or digit
      "folder-uploads.Xk3j9a.json",        // not a temporary file
      "other.Xk3j9a.json.tmp",             // another target's
      "folder-uploads.Xk3j9a.desktop.tmp", // another extension
  };
  for (const auto& name : others) write(name, "keep");

  ASSERT_TRUE(qv::replace_file_atomically(target, "new", "json.tmp").ok());
  std::set<std::string> expected = others;
  expected.insert({"folder-uploads.json", "victim"});
  EXPECT_EQ(names_in(dir_), expected);
  EXPECT_EQ(slurp(victim), "v");
  EXPECT_EQ(slurp(target), "new");

  // The same removal on its own, for a start-up that saves nothing.
  write("folder-uploads.a1b2c3.json.tmp", "x");
  EXPECT_EQ(qv::remove_leftover_temporaries(target, "json.tmp"), 1u);
  EXPECT_EQ(names_in(dir_), expected);
}

// Something stands at the temporary name and cannot be removed: the save fails with what
// stopped the removal, not with the name being taken, and the target stays as it was.
class ReadOnlyFolderOps : public qv::FileOps {
 public:
  int unlink(const char*) const override {
    errno = EROFS;
    return -1;
  }
};

TEST_F(ReplaceTest, ALeftoverThatCannotBeRemovedGivesTheReasonWhy) {
  const fs::path target = write("folder-uploads.json", "old");
  const fs::path temp = dir_ / "folder-uploads.json.tmp";
  // A save cut short left its file, in a folder that is now read-only.
  write("folder-uploads.json.tmp", "{\"watches\": [");
  auto r = qv::replace_file_atomically(target, "new", "json.tmp", ReadOnlyFolderOps());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Read-only file system (os error 30)");
  EXPECT_EQ(slurp(target), "old");

  // A folder at the name.
  fs::remove(temp);
  fs::create_directory(temp);
  r = qv::replace_file_atomically(target, "new", "json.tmp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(target), "old");
  fs::remove(temp);
  ASSERT_TRUE(qv::replace_file_atomically(target, "new", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"folder-uploads.json"});
}

// Saves of one target from several threads at once: with one temporary name they must not
// meet there; each succeeds and the target ends with one of the texts, whole.
TEST_F(ReplaceTest, SavesOfOneTargetFromManyThreadsNeverMeet) {
  const fs::path target = dir_ / "store.json";
  std::vector<std::string> texts;
  for (int t = 0; t < 8; ++t) texts.push_back(std::string(20000 + t * 1000, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) failures += !qv::replace_file_atomically(target, texts[t], "json.tmp").ok();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(std::find(texts.begin(), texts.end(), slurp(target)), texts.end());
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"store.json"});
}

// Fails the creation of the temporary file, as a full disk or a read-only folder would.
class NoRoomOps : public qv::FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) const override {
    if (flags & O_CREAT) {
      errno = ENOSPC;
      return -1;
    }
    return FileOps::open(path, flags, mode);
  }
};

TEST_F(ReplaceTest, FailureLeavesOldFileIntact) {
  const fs::path target = write("store.json", "old");

  // The temporary file cannot be created.
  auto r = qv::replace_file_atomically(target, "new", "json.tmp", NoRoomOps());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_EQ(slurp(target), "old");

  // The write runs out of room half-way.
  {
    qvtest::FileSizeLimit limit(4);
    r = qv::replace_file_atomically(target, "much more than four bytes", "json.tmp");
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"store.json"});

  // The rename is refused: the target is a folder with content.
  const fs::path folder = dir_ / "busy";
  fs::create_directory(folder);
  write("busy/keep", "k");
  r = qv::replace_file_atomically(folder, "new", "tmp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(slurp(folder / "keep"), "k");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"busy", "store.json"}));
}

TEST(PathComponents, EqualityAndPrefixStripping) {
  struct Eq {
    const char *a, *b;
    bool equal;
  } eq[] = {
      {"/a/b", "/a/b", true},   {"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true},
      {"a/b", "/a/b", false},   {"./a", "a", false},      {"/a/../b", "/b", false},
      {"/a/B", "/a/b", false},  {"/", "//", true},        {"", ".", false},
  };
  for (const auto& c : eq) EXPECT_EQ(qv::paths_equal_componentwise(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  struct Strip {
    const char *path, *prefix;
    const char* rest;  // nullptr: not inside
  } strip[] = {
      {"/home/ann/Pictures/Cam", "/home/ann", "Pictures/Cam"},
      {"/home/ann", "/home/ann/", ""},
      {"/home/ann//Pictures/", "/home/ann", "Pictures"},
      {"/home/anna/x", "/home/ann", nullptr},
      {"/home", "/home/ann", nullptr},
      {"/", "/", ""},
      {"/etc", "/", "etc"},
      {"home/ann", "/home", nullptr},
  };
  for (const auto& c : strip) {
    auto rest = qv::strip_prefix_componentwise(c.path, c.prefix);
    if (c.rest == nullptr) {
      EXPECT_FALSE(rest.has_value()) << c.path;
    } else {
      ASSERT_TRUE(rest.has_value()) << c.path;
      EXPECT_EQ(rest->native(), c.rest) << c.path;
    }
  }

  struct Name {
    const char* path;
    const char* name;
  } names[] = {{"/a/b.jpg", "b.jpg"}, {"/a/b/", "b"}, {"/", nullptr}, {"/a/..", nullptr},
               {"", nullptr},         {".", nullptr}, {"/a/.", "a"}, {"x", "x"}};
  for (const auto& c : names) {
    auto name = qv::plain_file_name(c.path);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value()) << c.path;
    } else {
      EXPECT_EQ(name.value_or("<none>"), c.name) << c.path;
    }
  }
}

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xF0\x9F\x93\xB7"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                      // overlong lead: each byte alone
      {"\xE0\x80\x80", R + R + R},              // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xE2\x82" "x", R + "x"},                // truncated sequence is one replacement
      {"\xF0\x9F\x93", R},                      // truncated at the end
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"\x80\x80", R + R},                      // lone continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(qv::lossy_utf8(c.in), c.out);
  EXPECT_EQ(qv::path_text(fs::path("/pics/\xFFx.jpg")), "/pics/" + R + "x.jpg");
}

TEST(UserFolders, HomeAndDataFolderFromEnvironment) {
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  const char* saved_xdg_raw = getenv("XDG_DATA_HOME");
  const std::string saved_xdg = saved_xdg_raw ? saved_xdg_raw : "";

  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(qv::home_folder(), fs::path("/home/tester"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(qv::xdg_data_folder(), fs::path("/home/tester/.local/share"));
  setenv("XDG_DATA_HOME", "relative/data", 1);  // only an absolute path counts
  EXPECT_EQ(qv::xdg_data_folder(), fs::path("/home/tester/.local/share"));
  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(qv::xdg_data_folder(), fs::path("/data/xdg"));

  // Without $HOME the password database names the folder.
  unsetenv("HOME");
  const passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    EXPECT_EQ(qv::home_folder(), fs::path(pw->pw_dir));
  }

  setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg_raw) {
    setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
