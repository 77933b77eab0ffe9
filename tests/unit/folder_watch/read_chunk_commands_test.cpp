// The chunk reader on real files, and the done list's trimming, without the page.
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
#include "folder_watch/scan.h"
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

// ---- the done list ----

// Today, for the catch-up window; the "f" texts carry no time and count as long past.
constexpr std::uint64_t NOW = 1'800'000'000'000;

std::deque<std::string> numbered(int from, int to) {
  std::deque<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("f" + std::to_string(i));
  return out;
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
  fw::FolderWatchState state;
};

TEST(RememberDone, KeepsTheNewestFiveThousand) {
  DoneState d(numbered(0, 5000));
  fw::remember_done(d.state, "new", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.front(), "f1");
  EXPECT_EQ(d.state.done_order.back(), "new");
  EXPECT_FALSE(d.state.done_set.contains("f0"));
  EXPECT_TRUE(d.consistent());

  // A known fingerprint changes nothing.
  fw::remember_done(d.state, "f3", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.back(), "new");
}

TEST(RememberDone, ALoadedLongListIsCutAtTheFirstNewFingerprint) {
  DoneState d(numbered(0, 7000));
  fw::remember_done(d.state, "f10", NOW);  // known: nothing is cut
  EXPECT_EQ(d.state.done_order.size(), 7000u);
  fw::remember_done(d.state, "new", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.front(), "f2001");
  EXPECT_TRUE(d.consistent());
}

TEST(RememberDone, ATrimmedTextListedAgainLaterStaysKnown) {
  // "dup" stands first and again further on, as a store file may list it.
  std::deque<std::string> order = numbered(0, 4999);
  order.push_front("dup");
  order.push_back("dup");
  ASSERT_EQ(order.size(), 5001u);
  DoneState d(order);
  fw::remember_done(d.state, "new", NOW);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.front(), "f1");
  EXPECT_TRUE(d.state.done_set.contains("dup"));
  EXPECT_TRUE(d.state.done_set.contains("f0") == false);
  EXPECT_TRUE(d.consistent());
}

// Beyond the limit only fingerprints the catch-up scan can no longer find go: the oldest,
// while its modification time lies before the window's start.
TEST(RememberDone, BeyondTheLimitOnlyFingerprintsOlderThanTheWindowGo) {
  const std::uint64_t start = NOW - fw::CATCH_UP_WINDOW_MS;
  auto fp = [](int i, std::uint64_t mtime) {
    return "/p/a|b/IMG_" + std::to_string(i) + ".jpg|" + std::to_string(1000 + i) + "|" + std::to_string(mtime);
  };
  std::deque<std::string> order;
  order.push_back(fp(0, start - 1));   // before the window: may go
  order.push_back(fp(1, 0));           // no time at all
  order.push_back(fp(2, start));       // the window's first millisecond: stays
  order.push_back(fp(3, start - 5));   // older, but behind a recent one: stays for now
  for (int i = 4; i < 5002; ++i) order.push_back(fp(i, NOW - 1000));
  DoneState d(order);  // a loaded list two longer than the limit

  auto removed = fw::remember_done(d.state, fp(5002, NOW), NOW);
  EXPECT_EQ(removed, (std::vector<std::string>{fp(0, start - 1), fp(1, 0)}));
  EXPECT_EQ(d.state.done_order.size(), 5001u);
  EXPECT_EQ(d.state.done_order.front(), fp(2, start));
  EXPECT_TRUE(d.consistent());

  // All within the window: the list grows past the limit and keeps every one.
  for (int i = 6000; i < 7200; ++i) EXPECT_TRUE(fw::remember_done(d.state, fp(i, NOW - 5), NOW).empty());
  EXPECT_EQ(d.state.done_order.size(), 6201u);
  EXPECT_TRUE(d.state.done_set.contains(fp(3, start - 5)));

  // Fifteen days later the window has moved past them all: back down to the limit.
  const std::uint64_t later = NOW + 15 * fwtest::DAY_MS;
  removed = fw::remember_done(d.state, fp(9999, later), later);
  EXPECT_EQ(removed.size(), 1202u);
  EXPECT_EQ(d.state.done_order.size(), 5000u);
  EXPECT_EQ(d.state.done_order.back(), fp(9999, later));
  EXPECT_TRUE(d.consistent());

  EXPECT_EQ(fw::fingerprint_mtime_ms(fp(7, 123)), 123u);
  EXPECT_EQ(fw::fingerprint_mtime_ms("no-time"), 0u);
  EXPECT_EQ(fw::fingerprint_mtime_ms("/a|1|12x"), 0u);
}

}  // namespace
