#pragma once
// File services the folder uploads rely on: status without following a final symbolic link,
// opening read-only without following one, replacing a file through a temporary file, path
// comparison component by component, path texts with invalid UTF-8 replaced, and the
// per-user folders.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/time.h"

namespace qv {

// "{} (os error {})": the system's description of errno `errnum`, then the number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The system calls take paths as C strings, which end at the first NUL: a path text holding one
// would name the file of its prefix. Every function here that hands a path to the system
// refuses such a path with this text instead.
inline constexpr std::string_view PATH_HOLDS_NUL = "path contains a NUL character";
bool holds_nul(std::string_view path);

enum class FileType { regular, directory, symlink, other };

struct FileStatus {
  FileType type = FileType::other;
  uint64_t link_count = 0;
  uint64_t size = 0;
  // Absent when the file system does not report the time.
  std::optional<WallTime> modified;
  std::optional<WallTime> birth;

  // Milliseconds since 1970; 0 when absent, invalid or before 1970.
  uint64_t modified_ms() const { return modified ? millis_since_epoch(*modified) : 0; }
  uint64_t birth_ms() const { return birth ? millis_since_epoch(*birth) : 0; }
  // A regular file with fewer than two hard links.
  bool is_single_link_regular() const { return type == FileType::regular && link_count < 2; }
};

// Status of `path` itself: a final symbolic link is reported as a link, not followed.
Result<FileStatus> file_status_nofollow(const std::filesystem::path& path);
// Status of an open file descriptor, in the same form.
Result<FileStatus> file_status(int fd);

// An open file descriptor, closed when the handle goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC): a final symbolic link
// is refused ("Too many levels of symbolic links (os error 40)"), and the open never waits: a
// named pipe without a writer or a device opens at once (and a terminal does not become the
// process's controlling one). The descriptor stays non-blocking until clear_nonblocking; check
// its file_status first.
Result<FileHandle> open_read_nofollow(const std::filesystem::path& path);
// Makes reads and writes on the descriptor wait again.
Result<void> clear_nonblocking(int fd);

// All bytes of a file; the error text is os_error_text's.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The temporary file beside `target` that replace_file_atomically writes: the target's
// extension replaced by "." + `temp_extension` ("folder-uploads.json", "json.tmp" ->
// "folder-uploads.json.tmp"). One fixed name per target, so a save that was cut short leaves
// at most this one file, which the next save replaces.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::string_view temp_extension);
// Removes what earlier versions left beside `target` when a save was cut short: files named
// like the temporary file with six letters or digits before the extension
// ("folder-uploads.Xk3j9a.json.tmp"). Only that form is touched; links are removed, never
// followed. Returns how many were removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& target, std::string_view temp_extension);
inline constexpr std::size_t LEFTOVER_UNIQUE_LENGTH = 6;

// The system calls replace_file_atomically makes, one virtual each, so that a test can see
// their order or make one of them fail. The base class forwards each to the system.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode) const;
  virtual ssize_t write(int fd, const void* bytes, std::size_t count) const;
  virtual int fsync(int fd) const;
  virtual int close(int fd) const;
  virtual int rename(const char* from, const char* to) const;
  virtual int unlink(const char* path) const;
};
const FileOps& system_file_ops();

// Writes `bytes` to the temporary file beside `target` (temporary_path_for), flushes it to
// disk, renames it over `target` and then flushes the folder, so that readers see either the
// old or the new content, never a part, and the new name survives a power cut once this
// returns. Whatever stands at the temporary name is unlinked first and the file is then
// created with O_CREAT | O_EXCL | O_NOFOLLOW: a link planted there in between makes the save
// fail, it is never followed or reused. Saves of one target within this process run one at a
// time, and the first one removes the leftovers of the earlier naming
// (remove_leftover_temporaries; each save tries again until one has succeeded). When a file
// left at the temporary name cannot be removed, the error is what stopped its removal (a
// read-only folder is "Read-only file system (os error 30)"), not that the name is taken. A
// failure up to the rename removes the temporary file and leaves `target` as it was. A failure to flush the folder after the rename is reported too,
// but then `target` already holds the new content (the rename cannot be undone); only its
// survival of a power cut is in doubt.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     std::string_view temp_extension,
                                     const FileOps& ops = system_file_ops());

// The components of a path: "/" first for an absolute path, then the names; empty names
// (repeated or trailing separators) and "." after the first component are left out.
std::vector<std::string> path_components(const std::filesystem::path& path);

// Equality component by component: "/a//b/" equals "/a/b", "a/./b" equals "a/b".
bool paths_equal_componentwise(const std::filesystem::path& a, const std::filesystem::path& b);

// The rest of `path` below `prefix`, compared component by component; an empty path when the
// two are equal; nothing when `path` does not lie inside `prefix` ("/home/ann" is no prefix
// of "/home/anna").
std::optional<std::filesystem::path> strip_prefix_componentwise(const std::filesystem::path& path,
                                                                const std::filesystem::path& prefix);

// The last component when it is a plain name; nothing for a root, "..", "." or an empty path.
std::optional<std::string> plain_file_name(const std::filesystem::path& path);

// UTF-8 decoding with replacement: every maximal ill-formed subsequence becomes one U+FFFD,
// as the standard web decoder does it.
std::string lossy_utf8(std::string_view bytes);
// The path's bytes as text, through lossy_utf8.
std::string path_text(const std::filesystem::path& path);

// $HOME when set and not empty, else the password database's entry for the user; nothing
// when neither names a folder.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME when it is an absolute path, else the home folder joined with
// ".local/share"; nothing without a home folder.
std::optional<std::filesystem::path> xdg_data_folder();

// Removes a folder tree whatever the modes of the folders in it (each is made writable and
// searchable for its owner first). Error: the system's text of the first failure.
Result<void> remove_tree(const std::filesystem::path& folder);

}  // namespace qv
