#pragma once
// Bytes that are about to be handed to another process.
//
// Small ones live in ordinary memory (a Bytes). Large ones can live in an anonymous memory file
// (memfd) instead: the kernel fills it straight from another file (sendfile, a copy from the
// page cache into the memory file's pages, with no page faults in this process), and the
// receiver can be given the file itself, so the bytes are not copied once more on their way
// out. The memory file is mapped here for reading and writing for as long as it is held, so
// both forms read alike through data(); handing the file over (take_memory_file) ends that.
//
// Neither form knows where the bytes go: what the receiver requires of the file (seals, a
// name) is the receiver's business.
#include <cstddef>
#include <cstdint>

#include "support/bytes.h"
#include "support/files.h"
#include "support/result.h"

namespace qv {

class ShareableBytes {
 public:
  // Empty, in ordinary memory.
  ShareableBytes() = default;
  // These bytes, in ordinary memory.
  ShareableBytes(Bytes bytes) : heap_(std::move(bytes)) {}  // NOLINT: a Bytes is one of the forms

  // Empty, in a memory file that takes up to capacity bytes. Nothing is allocated until bytes
  // are written: asking for room the bytes never fill costs address space only.
  static Result<ShareableBytes> memory_file(std::size_t capacity);

  ShareableBytes(const ShareableBytes& other);  // a memory file is copied into a new one
  ShareableBytes& operator=(const ShareableBytes& other);
  ShareableBytes(ShareableBytes&& other) noexcept;
  ShareableBytes& operator=(ShareableBytes&& other) noexcept;
  ~ShareableBytes();

  bool in_memory_file() const { return fd_ >= 0; }
  std::size_t size() const { return in_memory_file() ? size_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  // How many bytes fit without growing: a memory file never grows past its capacity.
  std::size_t capacity() const { return in_memory_file() ? capacity_ : heap_.capacity(); }
  const std::uint8_t* data() const { return in_memory_file() ? map_ : heap_.data(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }

  // Room for n bytes in all, so that appending up to there does not move the bytes (ordinary
  // memory only; a memory file has its capacity from the start).
  void reserve(std::size_t n);

  // Appends up to max bytes read from fd at its file offset, which moves on by as many: the
  // count appended, 0 at the end of the file or when a memory file is full. A read interrupted
  // by a signal is repeated. The error is os_error_text's; the bytes appended before stay.
  Result<std::size_t> append_from(int fd, std::size_t max);
  // Appends n bytes; fails only when a memory file has no room for them or cannot be written.
  Result<void> append(const void* bytes, std::size_t n);

  // The memory file, cut to exactly size() bytes and no longer mapped here, so that it can be
  // sealed against writes; this becomes empty, in ordinary memory. Only for a memory file.
  Result<FileHandle> take_memory_file();

  friend bool operator==(const ShareableBytes& a, const ShareableBytes& b);

 private:
  void release();

  Bytes heap_;
  int fd_ = -1;  // the memory file, or -1 for ordinary memory
  std::uint8_t* map_ = nullptr;  // the memory file's capacity, mapped shared
  std::size_t size_ = 0;      // bytes written to the memory file; also its file offset
  std::size_t capacity_ = 0;  // the memory file's length while it is held here
};

}  // namespace qv
