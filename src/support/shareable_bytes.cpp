#include "support/shareable_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace qv {

namespace {

constexpr const char* MEMORY_FILE_NAME = "qv-bytes";
// Bytes read at a time once ordinary memory is full (a file still growing, or its end).
constexpr std::size_t GROW_STEP = 64 * 1024;
// The most one sendfile call moves.
constexpr std::size_t SENDFILE_MAX = 0x7ffff000;

Error os_error(int e) { return make_error(os_error_text(e)); }

}  // namespace

Result<ShareableBytes> ShareableBytes::memory_file(std::size_t capacity) {
  // Sealable, so that a receiver can require that the bytes stay as they were handed over.
  int fd = ::memfd_create(MEMORY_FILE_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return os_error(errno);
  ShareableBytes out;
  out.fd_ = fd;
  if (capacity == 0) return out;
  // The length is only a hole until bytes are written; the mapping lets data() read them.
  if (::ftruncate(fd, static_cast<off_t>(capacity)) != 0) return os_error(errno);
  void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return os_error(errno);
  out.map_ = static_cast<std::uint8_t*>(map);
  out.capacity_ = capacity;
  return out;
}

ShareableBytes::ShareableBytes(const ShareableBytes& other) : heap_(other.heap_) {
  if (!other.in_memory_file()) return;
  auto copy = memory_file(other.capacity_);
  // Copying is what the caller asked for; without memory for it there is no way to go on.
  if (!copy || !copy->append(other.data(), other.size())) throw std::bad_alloc();
  *this = std::move(*copy);
}

ShareableBytes& ShareableBytes::operator=(const ShareableBytes& other) {
  if (this != &other) *this = ShareableBytes(other);
  return *this;
}

ShareableBytes::ShareableBytes(ShareableBytes&& other) noexcept
    : heap_(std::move(other.heap_)),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {
  other.heap_.clear();
}

ShareableBytes& ShareableBytes::operator=(ShareableBytes&& other) noexcept {
  if (this == &other) return *this;
  release();
  heap_ = std::move(other.heap_);
  other.heap_.clear();
  fd_ = std::exchange(other.fd_, -1);
  map_ = std::exchange(other.map_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

ShareableBytes::~ShareableBytes() { release(); }

void ShareableBytes::release() {
  if (map_) ::munmap(map_, capacity_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  map_ = nullptr;
  size_ = capacity_ = 0;
}

void ShareableBytes::reserve(std::size_t n) {
  if (!in_memory_file()) heap_.reserve(n);
}

Result<std::size_t> ShareableBytes::append_from(int fd, std::size_t max) {
  if (in_memory_file()) {
    const std::size_t want = std::min({max, capacity_ - size_, SENDFILE_MAX});
    if (want == 0) return std::size_t{0};
    for (;;) {
      // The kernel copies from the source's pages into the memory file's, at the memory
      // file's offset, which is always size_.
      const ssize_t n = ::sendfile(fd_, fd, nullptr, want);
      if (n >= 0) {
        size_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_error(errno);
      break;  // a source the kernel cannot send from: read it into the mapping instead
    }
    for (;;) {
      const ssize_t n = ::read(fd, map_ + size_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      size_ += static_cast<std::size_t>(n);
      if (::lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0) return os_error(errno);
      return static_cast<std::size_t>(n);
    }
  }
  if (max == 0) return std::size_t{0};
  const std::size_t old = heap_.size();
  if (heap_.capacity() == old) {
    // No room left: a small read on the side, so that finding the end of the file costs no
    // growth, and bytes past the reserve grow the buffer as pushing them would.
    std::uint8_t step[GROW_STEP];
    for (;;) {
      const ssize_t n = ::read(fd, step, std::min(max, sizeof step));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      heap_.insert(heap_.end(), step, step + n);
      return static_cast<std::size_t>(n);
    }
  }
  const std::size_t want = std::min(max, heap_.capacity() - old);
  heap_.resize(old + want);  // left uninitialised; the read fills it
  for (;;) {
    const ssize_t n = ::read(fd, heap_.data() + old, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      heap_.resize(old);
      return os_error(e);
    }
    heap_.resize(old + static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

Result<void> ShareableBytes::append(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (!in_memory_file()) {
    heap_.insert(heap_.end(), p, p + n);
    return {};
  }
  if (n > capacity_ - size_) return os_error(ENOSPC);
  // Written through the file, not the mapping: no page faults here.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return os_error(w < 0 ? errno : EIO);
    done += static_cast<std::size_t>(w);
    size_ += static_cast<std::size_t>(w);
  }
  return {};
}

Result<FileHandle> ShareableBytes::take_memory_file() {
  if (!in_memory_file()) return os_error(EBADF);
  // A writable shared mapping would keep the file from being sealed against writes.
  if (map_) ::munmap(map_, capacity_);
  map_ = nullptr;
  FileHandle file(std::exchange(fd_, -1));
  const std::size_t size = std::exchange(size_, 0);
  capacity_ = 0;
  if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) return os_error(errno);
  return file;
}

bool operator==(const ShareableBytes& a, const ShareableBytes& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qv
