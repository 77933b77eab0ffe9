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
#include <string>
#include <vector>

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
                           "open store.json.tmp", "write store.json.tmp", "fsync store.json.tmp",
                           "close store.json.tmp", "rename store.json.tmp store.json", "open .",
                           "fsync .", "close ."}));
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
  EXPECT_FALSE(fs::exists(dir_ / "store.json.tmp"));
}

TEST_F(ReplaceTest, WritesThroughTemporaryFileNextToTarget) {
  const fs::path target = dir_ / "folder-uploads.json";
  EXPECT_EQ(qv::temporary_path_for(target, "json.tmp"), dir_ / "folder-uploads.json.tmp");

  ASSERT_TRUE(qv::replace_file_atomically(target, "first", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(qv::replace_file_atomically(target, "second, longer", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "second, longer");
  ASSERT_TRUE(qv::replace_file_atomically(target, "", "json.tmp").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_FALSE(fs::exists(dir_ / "folder-uploads.json.tmp"));
}

TEST_F(ReplaceTest, FailureLeavesOldFileIntact) {
  const fs::path target = write("store.json", "old");
  const fs::path temp = dir_ / "store.json.tmp";

  // The temporary file cannot be created.
  fs::create_directory(temp);
  auto r = qv::replace_file_atomically(target, "new", "json.tmp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(target), "old");
  fs::remove(temp);

  // The write runs out of room half-way (file size limit standing in for a full disk).
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  r = qv::replace_file_atomically(target, "much more than four bytes", "json.tmp");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(temp));

  // The rename is refused: the target is a folder with content.
  const fs::path folder = dir_ / "busy";
  fs::create_directory(folder);
  write("busy/keep", "k");
  r = qv::replace_file_atomically(folder, "new", "tmp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(slurp(folder / "keep"), "k");
  EXPECT_FALSE(fs::exists(dir_ / "busy.tmp"));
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
