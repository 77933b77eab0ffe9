// The chunk reader on real files, without the page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <grp.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "folder_watch/commands.h"
#include "support/files.h"

namespace {

using namespace fwtest;

std::string fingerprint_of(const fs::path& path) {
  auto st = qv::file_status_nofollow(path);
  EXPECT_TRUE(st.ok()) << path;
  return fw::make_fingerprint(path.string(), st->size, st->modified_ms());
}

std::string as_text(const qv::ShareableBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class ReadChunk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_folder("d");
    file = dir / "photo.jpg";
    write_file(file, "0123456789");
    set_mtime_ms(file, 1'700'000'000'123);
    fp = fingerprint_of(file);
  }
  qv::Result<qv::ShareableBytes> read(std::uint64_t offset, std::uint64_t len) {
    return fw::read_chunk(file.string(), fp, offset, len);
  }
  fs::path dir, file;
  std::string fp;
};

TEST_F(ReadChunk, RangesOfAnUnchangedFile) {
  struct Case {
    std::uint64_t offset, len;
    const char* bytes;
  };
  const Case cases[] = {
      {0, 10, "0123456789"}, {0, 4, "0123"},  {3, 4, "3456"},    {8, 100, "89"},
      {10, 5, ""},           {11, 5, ""},     {1'000'000, 1, ""}, {0, 0, ""},
      {0, UINT64_MAX, "0123456789"},
      // Far past the end, up to the largest offset there is: nothing, however far.
      {std::uint64_t{1} << 53, 5, ""}, {std::uint64_t{1} << 62, UINT64_MAX, ""},
      {(std::uint64_t{1} << 63) - 1, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = read(c.offset, c.len);
    ASSERT_TRUE(r.ok()) << c.offset << "+" << c.len << ": " << r.error();
    EXPECT_EQ(as_text(*r), c.bytes) << c.offset << "+" << c.len;
  }
}

TEST_F(ReadChunk, OffsetBeyondTheSignedRangeIsTheSystemsInvalidArgument) {
  for (std::uint64_t offset : {std::uint64_t{1} << 63, UINT64_MAX}) {
    auto r = read(offset, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid argument (os error 22)");
  }
}

TEST_F(ReadChunk, AFileThatIsNoLongerTheOneFound) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& dir, const fs::path& file);
    const char* error;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path&, const fs::path& f) { fs::remove(f); }, "gone"},
      {"renamed", [](const fs::path& d, const fs::path& f) { fs::rename(f, d / "other.jpg"); },
       "gone"},
      {"replaced by a symbolic link",
       [](const fs::path& d, const fs::path& f) {
         fs::rename(f, d / "target.jpg");
         fs::create_symlink(d / "target.jpg", f);
       },
       "gone"},
      {"given a second hard link",
       [](const fs::path& d, const fs::path& f) { fs::create_hard_link(f, d / "link.jpg"); },
       "changed"},
      {"grown", [](const fs::path&, const fs::path& f) { write_file(f, "0123456789+"); },
       "changed"},
      {"touched", [](const fs::path&, const fs::path& f) { set_mtime_ms(f, 1'700'000'000'124); },
       "changed"},
      {"replaced by a folder",
       [](const fs::path&, const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       "changed"},
      {"replaced by a named pipe",
       [](const fs::path&, const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
       },
       "changed"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.change(dir, file);
    auto r = read(0, 10);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST_F(ReadChunk, ADeviceInTheFilesPlaceIsChanged) {
  fs::remove(file);
  if (::mknod(file.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no device nodes here: " << qv::os_error_text(errno);
  }
  auto r = read(0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "changed");
}

// Root reads every file: the read then runs in a child process as the unprivileged user
// "nobody", through folders it may pass, so that only the file's own mode stops it. The child
// first makes sure it can see the file, so that "gone" cannot come from an unreachable folder.
TEST_F(ReadChunk, NoPermissionIsGone) {
  fs::permissions(file, fs::perms::none);
  const bool as_nobody = ::geteuid() == 0;
  if (!as_nobody) {
    auto r = read(0, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "gone");
    return;
  }
  open_to_others(dir);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    constexpr gid_t NOBODY = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(77);
    if (!qv::file_status_nofollow(file).ok()) ::_exit(78);
    auto r = read(0, 10);
    const std::string answer = r.ok() ? "read " + as_text(*r) : r.error();
    const bool written = ::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 79);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to an unprivileged user";
  ASSERT_NE(WEXITSTATUS(status), 78) << "the unprivileged user cannot see the file";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answer, "gone");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::none);
}

TEST_F(ReadChunk, AtMostSixteenMebibytesPerCall) {
  constexpr std::uint64_t MiB16 = 16777216;
  for (std::uint64_t size : {MiB16, MiB16 + 5}) {
    write_sized(file, size);
    fp = fingerprint_of(file);
    auto whole = read(0, MiB16 + 1000);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), MiB16);
    auto rest = read(MiB16, MiB16);
    ASSERT_TRUE(rest.ok()) << rest.error();
    EXPECT_EQ(rest->size(), size - MiB16);
  }
}

// Large chunks come in a memory file that the kernel fills from the file; small ones, and
// large asks of little that is there, in ordinary memory. Either way the bytes are the file's.
TEST_F(ReadChunk, LargeChunksComeInAMemoryFileWithTheFilesBytes) {
  constexpr std::uint64_t L = qv::detail::LARGE_BUFFER;
  const std::uint64_t size = 2 * L + 4099;
  std::string content(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(file, content);
  fp = fingerprint_of(file);
  struct Case {
    std::uint64_t offset, len;
    bool memory_file;
  };
  const Case cases[] = {
      {0, size, true},               // the whole file
      {0, UINT64_MAX, true},         // more than there is
      {1, L, true},                  // exactly the large size, off a page boundary
      {0, L - 1, false},             // just below it
      {size - L, L, true},           // up to the end
      {size - L + 1, 16 << 20, false},  // a large ask of less than the large size
      {size, 16 << 20, false},       // at the end: empty
  };
  for (const auto& c : cases) {
    auto r = read(c.offset, c.len);
    ASSERT_TRUE(r.ok()) << c.offset << "+" << c.len << ": " << r.error();
    EXPECT_EQ(r->in_memory_file(), c.memory_file) << c.offset << "+" << c.len;
    EXPECT_EQ(as_text(*r), content.substr(c.offset, c.len)) << c.offset << "+" << c.len;
  }
}

}  // namespace
