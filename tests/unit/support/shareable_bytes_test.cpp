// Bytes on their way to another process: a memory file filled from real files, sockets and
// memory, handed over as a descriptor that can be sealed; ordinary memory beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/shareable_bytes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Byte i is (i * 13 + seed) mod 256.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

class DataFile {
 public:
  explicit DataFile(const Bytes& bytes) {
    path_ = fs::path(::testing::TempDir()) / ("qv_shareable_" + std::to_string(::getpid()) + ".bin");
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~DataFile() { fs::remove(path_); }
  FileHandle open() const { return FileHandle(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

 private:
  fs::path path_;
};

// Appends from fd until max bytes or the end.
std::size_t drain(ShareableBytes& b, int fd, std::size_t max) {
  std::size_t total = 0;
  while (total < max) {
    auto n = b.append_from(fd, max - total);
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  return total;
}

Bytes file_bytes(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  Bytes out(static_cast<std::size_t>(st.st_size));
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(ShareableBytes, AMemoryFileFilledFromAFileIsHandedOverAtItsExactSizeAndSealable) {
  const Bytes source = pattern((3u << 20) + 77);
  DataFile data(source);
  struct Case {
    std::size_t capacity, offset, max;
  };
  // Room to spare, room exactly, less room than asked for, the file's end before the room's,
  // a start inside a page, nothing at all.
  const Case cases[] = {
      {16u << 20, 0, 16u << 20}, {source.size(), 0, source.size()}, {1u << 20, 0, 4u << 20},
      {4u << 20, 4095, 4u << 20}, {4096, source.size(), 4096},     {0, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " from " << c.offset << " max " << c.max);
    auto made = ShareableBytes::memory_file(c.capacity);
    ASSERT_TRUE(made.ok()) << made.error();
    ShareableBytes b = std::move(*made);
    ASSERT_TRUE(b.in_memory_file());
    FileHandle in = data.open();
    ASSERT_EQ(::lseek(in.fd(), static_cast<off_t>(c.offset), SEEK_SET), static_cast<off_t>(c.offset));
    const std::size_t want = std::min({c.capacity, c.max, source.size() - c.offset});
    EXPECT_EQ(drain(b, in.fd(), c.max), want);
    // Full or at the end: nothing more, and the source's offset is just past what was taken.
    auto more = b.append_from(in.fd(), c.max);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(*more, 0u);
    EXPECT_EQ(::lseek(in.fd(), 0, SEEK_CUR), static_cast<off_t>(c.offset + want));
    const Bytes expected(source.begin() + c.offset, source.begin() + c.offset + want);
    EXPECT_EQ(b, ShareableBytes(expected)) << "read back through the mapping";

    auto file = b.take_memory_file();
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(b.in_memory_file());
    EXPECT_EQ(file_bytes(file->fd()), expected);
    // Nothing here still maps it for writing, so it takes every seal.
    EXPECT_EQ(::fcntl(file->fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0)
        << os_error_text(errno);
  }
}

TEST(ShareableBytes, SourcesTheKernelCannotSendFromAreReadInstead) {
  // A socket cannot be sent from; its bytes go through the mapping, and later appends follow
  // them in the file.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FileHandle reader(sv[0]), writer(sv[1]);
  const Bytes sent = pattern(100000, 9);
  std::thread feed([&] {
    std::size_t done = 0;
    while (done < sent.size()) {
      ssize_t n = ::write(writer.fd(), sent.data() + done, sent.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(writer.fd(), SHUT_WR);
  });
  auto made = ShareableBytes::memory_file(1u << 20);
  ASSERT_TRUE(made.ok());
  ShareableBytes b = std::move(*made);
  EXPECT_EQ(drain(b, reader.fd(), 1u << 20), sent.size());
  feed.join();
  ASSERT_TRUE(b.append(sent.data(), 5).ok());
  Bytes expected = sent;
  expected.insert(expected.end(), sent.begin(), sent.begin() + 5);
  EXPECT_EQ(b, ShareableBytes(expected));
  auto file = b.take_memory_file();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file_bytes(file->fd()), expected);
}

TEST(ShareableBytes, ReadFailuresAreTheSystemsTextAndKeepWhatCameBefore) {
  auto made = ShareableBytes::memory_file(4096);
  ASSERT_TRUE(made.ok());
  ShareableBytes file_form = std::move(*made);
  ASSERT_TRUE(file_form.append("ab", 2).ok());
  ShareableBytes heap_form(Bytes{'a', 'b'});
  FileHandle folder(::open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  for (ShareableBytes* b : {&file_form, &heap_form}) {
    auto r = b->append_from(folder.fd(), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    auto bad = b->append_from(-1, 10);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
    EXPECT_EQ(*b, ShareableBytes(Bytes{'a', 'b'}));
  }
  // No room: refused whole.
  auto full = file_form.append(pattern(4095).data(), 4095);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(file_form.size(), 2u);
  // Ordinary memory has no memory file to hand over.
  EXPECT_FALSE(heap_form.take_memory_file().ok());
}

TEST(ShareableBytes, OrdinaryMemoryGrowsWithWhatIsReadAndNoFurther) {
  const Bytes source = pattern(300000, 4);
  DataFile data(source);
  struct Case {
    std::size_t reserve, max;
  };
  // The reserve as the file's size, none at all, more than the file holds, a limit inside.
  const Case cases[] = {{300000, 1u << 20}, {0, 1u << 20}, {1u << 20, 1u << 20}, {0, 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reserve " << c.reserve << " max " << c.max);
    ShareableBytes b;
    b.reserve(c.reserve);
    FileHandle in = data.open();
    const std::size_t want = std::min(c.max, source.size());
    EXPECT_EQ(drain(b, in.fd(), c.max), want);
    EXPECT_FALSE(b.in_memory_file());
    EXPECT_EQ(b, ShareableBytes(Bytes(source.begin(), source.begin() + want)));
    // Finding the end does not grow a buffer that was made for the whole file.
    if (c.reserve == source.size()) {
      EXPECT_EQ(b.capacity(), source.size());
    }
  }
}

TEST(ShareableBytes, CopiesAndMovesKeepTheirOwnBytes) {
  auto made = ShareableBytes::memory_file(1u << 20);
  ASSERT_TRUE(made.ok());
  ShareableBytes original = std::move(*made);
  const Bytes first = pattern(5000, 2);
  ASSERT_TRUE(original.append(first.data(), first.size()).ok());
  ShareableBytes copy = original;
  ASSERT_TRUE(copy.in_memory_file());
  ASSERT_TRUE(copy.append("x", 1).ok());
  EXPECT_EQ(original, ShareableBytes(first)) << "the copy is a file of its own";
  EXPECT_EQ(copy.size(), first.size() + 1);

  ShareableBytes moved = std::move(original);
  EXPECT_EQ(moved, ShareableBytes(first));
  EXPECT_TRUE(original.empty());  // NOLINT: a moved-from value is empty
  moved = copy;
  EXPECT_EQ(moved, copy);
  moved = ShareableBytes(Bytes{1, 2, 3});
  EXPECT_FALSE(moved.in_memory_file());
  EXPECT_EQ(moved, ShareableBytes(Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace qv
