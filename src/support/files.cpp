#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace fs = std::filesystem;

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

namespace {

Error last_os_error() { return make_error(os_error_text(errno)); }
Error nul_error() { return make_error(std::string(PATH_HOLDS_NUL)); }

FileType type_of(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileType::regular;
    case S_IFDIR: return FileType::directory;
    case S_IFLNK: return FileType::symlink;
    default: return FileType::other;
  }
}

FileStatus from_statx(const struct statx& sx) {
  FileStatus st;
  st.type = type_of(sx.stx_mode);
  st.link_count = sx.stx_nlink;
  st.size = sx.stx_size;
  if (sx.stx_mask & STATX_MTIME) st.modified = WallTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME) st.birth = WallTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return st;
}

constexpr unsigned kStatxMask = STATX_TYPE | STATX_NLINK | STATX_SIZE | STATX_MTIME | STATX_BTIME;

// write(2) until everything is out, resuming after interruptions.
bool write_all(const FileOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<FileStatus> file_status_nofollow(const fs::path& path) {
  if (holds_nul(path.native())) return nul_error();
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatxMask, &sx) != 0)
    return last_os_error();
  return from_statx(sx);
}

Result<FileStatus> file_status(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kStatxMask, &sx) != 0) return last_os_error();
  return from_statx(sx);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> open_read_nofollow(const fs::path& path) {
  if (holds_nul(path.native())) return nul_error();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return FileHandle(fd);
}

Result<void> clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  return {};
}

Result<std::string> read_whole_file(const fs::path& path) {
  if (holds_nul(path.native())) return nul_error();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  FileHandle file(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

fs::path temporary_path_for(const fs::path& target, std::string_view temp_extension) {
  fs::path temp = target;
  temp.replace_extension(fs::path("." + std::string(temp_extension)));
  return temp;
}

std::size_t remove_leftover_temporaries(const fs::path& target, std::string_view temp_extension) {
  if (holds_nul(target.native()) || holds_nul(temp_extension)) return 0;
  // "<stem>.XXXXXX.<temp_extension>", the earlier form: the fixed name with the six
  // characters put in front of the extension.
  const std::string fixed = temporary_path_for(target, temp_extension).filename().native();
  const std::string suffix = "." + std::string(temp_extension);
  if (fixed.size() < suffix.size()) return 0;
  const std::string stem = fixed.substr(0, fixed.size() - suffix.size());
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() != stem.size() + 1 + LEFTOVER_UNIQUE_LENGTH + suffix.size()) continue;
    if (!name.starts_with(stem) || name[stem.size()] != '.' || !name.ends_with(suffix)) continue;
    const std::string_view unique = name.substr(stem.size() + 1, LEFTOVER_UNIQUE_LENGTH);
    const bool alnum = std::all_of(unique.begin(), unique.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (alnum) leftovers.emplace_back(name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  // unlink never follows a link: a link of that name goes, what it points to stays.
  for (const auto& name : leftovers) removed += ::unlink((folder / name).c_str()) == 0;
  return removed;
}

int FileOps::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
ssize_t FileOps::write(int fd, const void* bytes, std::size_t count) const { return ::write(fd, bytes, count); }
int FileOps::fsync(int fd) const { return ::fsync(fd); }
int FileOps::close(int fd) const { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) const { return ::rename(from, to); }
int FileOps::unlink(const char* path) const { return ::unlink(path); }

const FileOps& system_file_ops() {
  static const FileOps ops;
  return ops;
}

namespace {

int open_retrying(const FileOps& ops, const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ops.open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Flushes a folder's entries (a rename in it) to disk.
Result<void> sync_folder(const FileOps& ops, const fs::path& folder) {
  const int fd = open_retrying(ops, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return last_os_error();
  if (ops.fsync(fd) != 0) {
    const int err = errno;
    ops.close(fd);
    return make_error(os_error_text(err));
  }
  // A read-only descriptor: nothing is left to fail at close.
  ops.close(fd);
  return {};
}

}  // namespace

namespace {

// Saves of one target never overlap within the process: with one fixed temporary name, a
// second save would unlink the first one's file and have it renamed in half written. Targets
// share a few locks by the hash of their path; two that share one merely wait for each other.
constexpr std::size_t SAVE_LOCKS = 16;
std::mutex& save_lock_for(const fs::path& target) {
  static std::mutex locks[SAVE_LOCKS];
  return locks[std::hash<std::string>{}(target.native()) % SAVE_LOCKS];
}

// The targets of this process that a save has replaced: their leftovers are gone. Until then
// every save of a target clears them first (one that could not, in a read-only folder, leaves
// the work to the next).
// Never destroyed: a save may still run on another thread while the process ends.
struct ClearedTargets {
  std::mutex mutex;
  std::unordered_set<std::string> targets;
};
ClearedTargets& cleared_targets() {
  static ClearedTargets& cleared = *new ClearedTargets;
  return cleared;
}

bool leftovers_cleared(const fs::path& target) {
  ClearedTargets& cleared = cleared_targets();
  std::lock_guard lock(cleared.mutex);
  return cleared.targets.contains(target.native());
}

void note_cleared(const fs::path& target) {
  ClearedTargets& cleared = cleared_targets();
  std::lock_guard lock(cleared.mutex);
  cleared.targets.insert(target.native());
}

}  // namespace

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes,
                                     std::string_view temp_extension, const FileOps& ops) {
  if (holds_nul(target.native()) || holds_nul(temp_extension)) return nul_error();
  std::lock_guard serial(save_lock_for(target));
  if (!leftovers_cleared(target)) remove_leftover_temporaries(target, temp_extension);
  // Whatever stands at the name goes (a file of a save that was cut short, or anything else),
  // and the file is created only if nothing is there: a link planted in between is neither
  // followed nor reused, so nobody can have the content written elsewhere, or have a file of
  // theirs renamed over the target.
  const fs::path temp = temporary_path_for(target, temp_extension);
  int removal_error = 0;
  if (ops.unlink(temp.c_str()) != 0 && errno != ENOENT) removal_error = errno;
  const int fd = open_retrying(ops, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A leftover that could not be removed stands at the name: what kept it there (a
    // read-only folder, a folder at the name) is the cause, not that the name is taken.
    const int err = errno;
    return make_error(os_error_text(err == EEXIST && removal_error != 0 ? removal_error : err));
  }

  auto fail = [&](int err) -> Result<void> {
    ops.unlink(temp.c_str());
    return make_error(os_error_text(err));
  };
  if (!write_all(ops, fd, bytes) || ops.fsync(fd) != 0) {
    const int err = errno;
    ops.close(fd);
    return fail(err);
  }
  if (ops.close(fd) != 0) return fail(errno);
  if (ops.rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  note_cleared(target);
  // The rename lives in the folder's entries, which the file's own flush does not cover:
  // without this a power cut can bring back the previous content.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return sync_folder(ops, folder);
}

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  std::string_view s = path.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = std::min(s.find('/', i), s.size());
    const std::string_view name = s.substr(i, j - i);
    // "." counts only as the very first component ("./a"), never after it.
    if (!name.empty() && !(name == "." && (i != 0))) out.emplace_back(name);
    i = j + 1;
  }
  return out;
}

bool paths_equal_componentwise(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

std::optional<fs::path> strip_prefix_componentwise(const fs::path& path, const fs::path& prefix) {
  const auto whole = path_components(path);
  const auto head = path_components(prefix);
  if (head.size() > whole.size()) return std::nullopt;
  for (size_t i = 0; i < head.size(); ++i)
    if (whole[i] != head[i]) return std::nullopt;
  fs::path rest;
  for (size_t i = head.size(); i < whole.size(); ++i) rest /= whole[i];
  return rest;
}

std::optional<std::string> plain_file_name(const fs::path& path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return last;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Lead byte: how many continuation bytes follow, and the allowed range of the first one
    // (which excludes overlong forms, surrogates and values above U+10FFFF).
    size_t need;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t seen = 0;
    while (seen < need && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (seen == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      // The maximal subpart that began well-formed becomes one replacement; the byte that
      // broke it is decoded afresh.
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> xdg_data_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return fs::path(data);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

namespace {

// Gives every folder of the tree (not following links) read, write and search for its owner,
// so that its entries can be removed. Folders of other owners are left as they are.
void open_folders(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) open_folders(it->path());
  }
}

}  // namespace

Result<void> remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ec) return {};
  open_folders(folder);
  ec.clear();
  fs::remove_all(folder, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return {};
}

}  // namespace qv
