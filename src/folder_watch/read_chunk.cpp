// One chunk of a pending file, read on the blocking pool.
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "folder_watch/commands.h"
#include "support/files.h"

namespace qv::folder_watch {

namespace {
// Bytes read at a time past the size the file's status gave (a file that is still growing).
constexpr std::size_t READ_STEP = 64 * 1024;
}  // namespace

Result<qv::Bytes> read_chunk(const std::string& path, const std::string& fingerprint,
                             std::uint64_t offset, std::uint64_t len) {
  // A fresh open for every chunk, refusing a final symbolic link. The open does not wait, so a
  // named pipe or a device put in the file's place is answered at once instead of holding a
  // blocking-pool thread for ever; the checks below run on what was actually opened.
  Result<qv::FileHandle> file = qv::open_read_nofollow(path);
  if (!file.ok()) return make_error(std::string(GONE));
  const int fd = file->fd();
  Result<qv::FileStatus> status = qv::file_status(fd);
  if (!status.ok()) return make_error(std::string(GONE));
  if (!status->is_single_link_regular()) return make_error(std::string(CHANGED));
  if (make_fingerprint(path, status->size, status->modified_ms()) != fingerprint) {
    return make_error(std::string(CHANGED));
  }
  // It is the regular file that became pending: plain reads from here on.
  if (auto blocking = qv::clear_nonblocking(fd); !blocking.ok()) return make_error(blocking.error());
  // An offset beyond what off_t holds becomes negative here, which the system refuses with
  // EINVAL, the same answer it gives for any other offset it cannot reach.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return make_error(qv::os_error_text(errno));
  }

  const std::uint64_t limit = std::min<std::uint64_t>(len, MAX_READ_BYTES);
  // The buffer follows the bytes actually there, not the size asked for: room for what the
  // file held past the offset when its status was taken (left uninitialised, the read fills
  // it), growing further only if the file turns out longer.
  const std::uint64_t expected =
      status->size > offset ? std::min<std::uint64_t>(limit, status->size - offset) : 0;
  qv::Bytes bytes(static_cast<std::size_t>(expected));
  std::size_t filled = 0;
  while (filled < expected) {
    const ssize_t n = ::read(fd, bytes.data() + filled, static_cast<std::size_t>(expected) - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(qv::os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (filled < expected) return bytes;  // the file got shorter: its end is reached
  std::uint8_t step[READ_STEP];
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof step, limit - bytes.size()));
    const ssize_t n = ::read(fd, step, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(qv::os_error_text(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), step, step + n);
  }
  return bytes;
}

}  // namespace qv::folder_watch
