// One chunk of a pending file, read on the blocking pool.
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "folder_watch/commands.h"
#include "support/files.h"
#include "support/shareable_bytes.h"

namespace qv::folder_watch {

Result<qv::ShareableBytes> read_chunk(const std::string& path, const std::string& fingerprint,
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
  // At or past the end there is nothing to read, however far past: the empty reply, without
  // asking the system to move there (a file system refuses offsets beyond its largest file
  // size with EINVAL). Only an offset that off_t cannot hold (2^63 or more) is the system's
  // invalid argument.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return make_error(qv::os_error_text(EINVAL));
  }
  if (offset >= status->size) return qv::ShareableBytes{};
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return make_error(qv::os_error_text(errno));
  }

  const std::uint64_t limit = std::min<std::uint64_t>(len, MAX_READ_BYTES);
  // What the file held past the offset when its status was taken decides the kind of memory
  // and the room made in advance, not the size asked for; a file that turns out longer grows
  // the buffer further, up to the limit. A memory file takes memory only for the bytes written
  // to it, so it is made with room for the whole limit.
  const std::uint64_t expected =
      status->size > offset ? std::min<std::uint64_t>(limit, status->size - offset) : 0;
  qv::ShareableBytes bytes;
  if (expected >= qv::detail::LARGE_BUFFER) {
    auto memory = qv::ShareableBytes::memory_file(static_cast<std::size_t>(limit));
    if (!memory.ok()) return make_error(memory.error());
    bytes = std::move(memory.value());
  } else {
    bytes.reserve(static_cast<std::size_t>(expected));
  }
  while (bytes.size() < limit) {
    auto n = bytes.append_from(fd, static_cast<std::size_t>(limit - bytes.size()));
    if (!n.ok()) return make_error(n.error());
    if (*n == 0) break;  // the end of the file
  }
  return bytes;
}

}  // namespace qv::folder_watch
