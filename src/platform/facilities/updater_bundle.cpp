#include "platform/facilities/updater_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "support/text.h"
#include "platform/runtime.h"
#include "support/files.h"

extern char** environ;

namespace qv::platform::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view EXECUTABLE_KEY = "CFBundleExecutable";

// Installs of this process run one at a time: the start-up install and the install of a
// restart never work over the bundle together.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_permission_error(int e) { return e == EACCES || e == EPERM; }

// The XML text of a <string> element, its entities decoded; nothing when malformed.
std::optional<std::string> decode_xml_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t end = text.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      unsigned long code = 0;
      try {
        code = entity[1] == 'x' ? std::stoul(std::string(entity.substr(2)), nullptr, 16)
                                : std::stoul(std::string(entity.substr(1)), nullptr, 10);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (code == 0 || code > 0x7F) return std::nullopt;  // names of executables: ASCII here
      out += static_cast<char>(code);
    } else {
      return std::nullopt;
    }
    i = end;
  }
  return out;
}

// The <string> value that follows <key>name</key> in a property list's text.
std::optional<std::string> plist_string(std::string_view plist, std::string_view name) {
  const std::string key = "<key>" + std::string(name) + "</key>";
  const size_t at = plist.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t pos = at + key.size();
  while (pos < plist.size() && (plist[pos] == ' ' || plist[pos] == '\t' || plist[pos] == '\n' ||
                                plist[pos] == '\r'))
    ++pos;
  const std::string_view rest = plist.substr(pos);
  if (rest.starts_with("<string/>")) return std::string();
  if (!rest.starts_with("<string>")) return std::nullopt;
  const size_t end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return decode_xml_text(rest.substr(8, end - 8));
}

// A folder that is removed with everything in it when the value goes, unless kept. It holds
// an exclusive lock on the folder while it lives, so that the tidying of a start
// (recover_interrupted_installs) leaves an install at work alone.
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(fs::path p, int lock_fd) : path_(std::move(p)), lock_(lock_fd) {}
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})), lock_(std::exchange(o.lock_, -1)) {}
  TempFolder& operator=(TempFolder&& o) noexcept {
    remove();
    path_ = std::exchange(o.path_, {});
    lock_ = std::exchange(o.lock_, -1);
    return *this;
  }
  ~TempFolder() { remove(); }
  const fs::path& path() const { return path_; }
  void keep() {
    path_.clear();
    unlock();
  }

 private:
  void remove() {
    if (!path_.empty()) {
      if (auto r = remove_tree(path_); !r) {
        std::fprintf(stderr, "%s\n", format_text(CLEANUP_FAILED, {path_text(path_), r.error()}).c_str());
        std::fflush(stderr);
      }
      path_.clear();
    }
    unlock();
  }
  void unlock() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }
  fs::path path_;
  int lock_ = -1;
};

std::string install_folder_prefix(const std::string& stem) { return "." + stem + ".update-"; }

// A new private folder inside parent, locked; on failure, errno_out holds the reason.
Result<TempFolder> make_temp_folder(const fs::path& parent, const std::string& stem, int& errno_out) {
  std::string pattern = (parent / (install_folder_prefix(stem) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    errno_out = errno;
    return make_error(os_error_text(errno_out));
  }
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    errno_out = errno;
    if (fd >= 0) ::close(fd);
    (void)::rmdir(pattern.c_str());
    return make_error(os_error_text(errno_out));
  }
  return TempFolder(fs::path(pattern), fd);
}

// Whether name is that of an install folder of the bundle named stem (mkdtemp's six letters
// and digits after the prefix).
bool is_install_folder_name(std::string_view name, const std::string& stem) {
  const std::string prefix = install_folder_prefix(stem);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// A failure of the disk writer as the install reports it: an I/O error of the system (a full
// disk, a failed write, a failed close) as the system's text, anything else (a name the
// writer refuses) as the archive's text for the entry.
bool is_io_error(int e) {
  return e == ENOSPC || e == EDQUOT || e == EIO || e == EROFS || e == EFBIG || e == ENOMEM ||
         e == EMFILE || e == ENFILE || e == ENOLINK || e == EBADF || e == EINTR;
}

// Unpacks the package into the current working folder (see unpack_package). Every result of
// the disk writer below ARCHIVE_OK is a failure: the writer reports a failed or short write of
// a file's data, and a failed truncate or time setting, as a mere warning.
Result<void> unpack_here(std::span<const std::uint8_t> package, const std::string& dest_text) {
  std::unique_ptr<archive, ArchiveDeleter> in(archive_read_new());
  std::unique_ptr<archive, DiskDeleter> out(archive_write_disk_new());
  if (!in || !out) return make_error(format_text(PACKAGE_UNREADABLE, {"out of memory"}));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No "..", no absolute paths, nothing written through a symbolic link; owners are not
  // restored and permissions stay within the umask.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return make_error(format_text(PACKAGE_UNREADABLE, {archive_text(in.get())}));

  std::string name;
  auto unpack_error = [&](const std::string& why) {
    return make_error(format_text(UNPACK_FAILED, {name, dest_text}) + ": " + why);
  };
  // A failure of the writer: the system's text when it was the disk's.
  auto write_error = [&] {
    const int e = archive_errno(out.get());
    if (e > 0 && is_io_error(e)) return make_error(os_error_text(e));
    return unpack_error(archive_text(out.get()));
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(format_text(PACKAGE_UNREADABLE, {archive_text(in.get())}));
    const char* raw_name = archive_entry_pathname(entry);
    name = raw_name ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return unpack_error("only files, folders and links may be unpacked");
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return write_error();
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rr = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return unpack_error(archive_text(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return write_error();
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return write_error();
  }
  name.clear();
  if (archive_write_close(out.get()) != ARCHIVE_OK) return write_error();
  return {};
}

// Flushes every file and folder below the open folder fd to the disk, not following links,
// and then the folder itself, so that a tree that replaces a bundle is whole after a power
// cut. Error: the system's text of the first failure (an open, fsync or close).
Result<void> flush_folder(int fd) {
  const int listing = ::dup(fd);
  if (listing < 0) return make_error(os_error_text(errno));
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    const int e = errno;
    ::close(listing);
    return make_error(os_error_text(e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return make_error(os_error_text(errno));
      break;
    }
    const std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return make_error(os_error_text(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // a link: its folder holds it
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    const int child = ::openat(fd, d->d_name, flags);
    if (child < 0) return make_error(os_error_text(errno));
    Result<void> r = S_ISDIR(st.st_mode) ? flush_folder(child) : Result<void>{};
    if (r && ::fsync(child) != 0) r = make_error(os_error_text(errno));
    if (::close(child) != 0 && r) r = make_error(os_error_text(errno));
    if (!r) return r;
  }
  if (::fsync(fd) != 0) return make_error(os_error_text(errno));
  return {};
}

// flush_folder on the folder at path.
Result<void> flush_tree(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  auto r = flush_folder(fd);
  if (::close(fd) != 0 && r) r = make_error(os_error_text(errno));
  return r;
}

// Unpacks the package into dest. The archive's names are used as they stand, relative to
// dest: the work runs on a thread of its own with its own working folder (dest), so the
// extraction checks see the names the archive gives and nothing else of the process changes.
Result<void> unpack_package(std::span<const std::uint8_t> package, const fs::path& dest) {
  std::optional<Result<void>> result;
  std::thread worker([&] {
    name_this_thread("qv-unpack");
    if (::unshare(CLONE_FS) != 0 || ::chdir(dest.c_str()) != 0) {
      result.emplace(make_error(format_text(UNPACK_FAILED, {"", path_text(dest)}) + ": " +
                                os_error_text(errno)));
      return;
    }
    result.emplace(unpack_here(package, path_text(dest)));
  });
  worker.join();
  return std::move(*result);
}

// The bundle unpacked into folder: its one top-level "<Name>.app" folder with Info.plist and
// the executable it names.
Result<fs::path> find_unpacked_bundle(const fs::path& folder) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const fs::path& p = item.path();
    if (p.extension() != ".app" || !item.is_directory(ec) || item.is_symlink(ec)) continue;
    if (found) return make_error(PACKAGE_WITHOUT_BUNDLE);  // more than one: which?
    found = p;
  }
  if (!found) return make_error(PACKAGE_WITHOUT_BUNDLE);
  auto exe = read_bundle_executable(*found);
  if (!exe) return make_error(PACKAGE_WITHOUT_BUNDLE);
  auto st = file_status_nofollow(*found / "Contents" / "MacOS" / *exe);
  if (!st || st->type != FileType::regular) return make_error(PACKAGE_WITHOUT_BUNDLE);
  return *found;
}

// Whether the helper can be trusted to run as root: the bundle's path and every folder above
// it, and the bundle's folders down to the helper, are root's and not links, none writable by
// its group or others (a folder above the bundle may be writable by all when it is sticky, as
// the system's temporary folder is: its entries of root's cannot be moved by anyone else).
// So no other user can put a program of theirs at the path that pkexec runs.
bool helper_is_roots(const fs::path& bundle, const fs::path& helper) {
  auto roots = [](const fs::path& p, bool sticky_ok, bool want_folder) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0) return false;
    if (want_folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sticky_ok && (st.st_mode & S_ISVTX) != 0);
  };
  for (fs::path p = bundle.parent_path();; p = p.parent_path()) {
    if (!roots(p, true, true)) return false;
    if (p == p.root_path() || p.empty()) break;
  }
  const fs::path macos = helper.parent_path();
  return roots(bundle, false, true) && roots(bundle / "Contents", false, true) && roots(macos, false, true) &&
         roots(helper, false, false);
}

// Writes all of data to fd (a socket, so that a reader gone early gives an error, not a
// signal). False when the reader went away.
bool send_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The install through the helper of the (root's) bundle, run as root by pkexec: the package
// goes to it on its standard input and it verifies, unpacks and swaps it itself; nothing this
// user can write is installed. Whatever fails here answers MOVE_INTO_PLACE_FAILED; the helper
// and pkexec write their own lines on the standard error they share with this process.
Result<void> privileged_install(const fs::path& bundle, std::span<const std::uint8_t> package,
                                const PackageProof* proof) {
  std::error_code ec;
  const fs::path real = fs::canonical(bundle, ec);
  if (ec || !proof) return make_error(MOVE_INTO_PLACE_FAILED);
  const fs::path helper = real / "Contents" / "MacOS" / INSTALL_HELPER_NAME;
  if (!helper_is_roots(real, helper)) return make_error(MOVE_INTO_PLACE_FAILED);
  int in[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return make_error(MOVE_INTO_PLACE_FAILED);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  const std::vector<std::string> argv = {"pkexec", helper.string(), proof->version, proof->signature};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "pkexec", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[1]);
  if (spawned == 0) {
    (void)send_all(in[0], package);
    ::shutdown(in[0], SHUT_WR);
  }
  ::close(in[0]);
  if (spawned != 0) return make_error(MOVE_INTO_PLACE_FAILED);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return make_error(MOVE_INTO_PLACE_FAILED);
}

void touch_bundle(const fs::path& bundle) { (void)run_program({"touch", bundle.string()}); }

// fsync of a folder, so that a rename in it survives a power cut.
Result<void> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return make_error(os_error_text(e));
  return {};
}

// The file system (or the kernel) has no exchanging rename.
bool exchange_unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP; }

}  // namespace

Result<fs::path> bundle_path_for(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  // The root folder is no bundle to replace.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.empty() ||
      bundle == bundle.root_path())
    return make_error(NO_EXTRACT_PATH);
  return bundle;
}

std::optional<std::string> read_bundle_executable(const fs::path& bundle) {
  auto text = read_whole_file(bundle / "Contents" / "Info.plist");
  if (!text) return std::nullopt;
  auto name = plist_string(*text, EXECUTABLE_KEY);
  if (!name || !is_plain_name(*name)) return std::nullopt;
  return name;
}

fs::path restart_executable(const fs::path& running_executable) {
  auto bundle = bundle_path_for(running_executable);
  if (!bundle) return running_executable;
  auto name = read_bundle_executable(*bundle);
  if (!name) return running_executable;
  return *bundle / "Contents" / "MacOS" / *name;
}

Result<void> install_bundle(const fs::path& bundle, std::span<const std::uint8_t> package,
                            const InstallHooks& hooks, const PackageProof* proof) {
  std::lock_guard lock(install_mutex());
  const fs::path parent = bundle.parent_path();
  const std::string stem = bundle.filename().string();
  auto step = [&](InstallStep s) {
    if (hooks.at_step) hooks.at_step(s);
  };

  // Only root may replace a bundle this user cannot: the helper verifies and installs the
  // package itself. As root there is no one left to ask.
  auto replace_with_privileges = [&](int e) -> Result<void> {
    if (::geteuid() == 0) return make_error(os_error_text(e));
    return privileged_install(bundle, package, proof);
  };

  // Beside the bundle, on its file system, so that the moves below are renames.
  int err = 0;
  auto work = make_temp_folder(parent, stem, err);
  if (!work) {
    if (is_permission_error(err)) return replace_with_privileges(err);
    return Error{work.error()};
  }
  if (auto r = unpack_package(package, work->path()); !r) return r;
  auto unpacked = find_unpacked_bundle(work->path());
  if (!unpacked) return Error{unpacked.error()};
  // The new tree is on the disk before it replaces anything.
  if (auto r = flush_tree(work->path()); !r) return r;
  step(InstallStep::unpacked);

  // Both renames are made durable: the tree's own entries were flushed above, the folders
  // that name the bundle are flushed here.
  auto settle = [&] {
    (void)sync_folder(parent);
    (void)sync_folder(work->path());
    step(InstallStep::swapped);
    touch_bundle(bundle);
  };

  // One exchange of the two trees: the bundle's path names the old or the new one at every
  // instant, whatever stops the install.
  if (hooks.before_move_in && !hooks.no_exchange) hooks.before_move_in();
  if (!hooks.no_exchange) {
    if (::renameat2(AT_FDCWD, unpacked->c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
      settle();
      return {};
    }
    const int e = errno;
    if (is_permission_error(e)) return replace_with_privileges(e);
    if (!exchange_unsupported(e)) return make_error(os_error_text(e));
  }

  // A file system without the exchange: the old bundle moves aside into the install folder
  // (where the front program finds it and puts it back should the install stop before the
  // new one is in), then the new one moves in.
  const fs::path aside = work->path() / CURRENT_APP_NAME;
  if (::rename(bundle.c_str(), aside.c_str()) != 0) {
    const int e = errno;
    if (is_permission_error(e)) return replace_with_privileges(e);
    return make_error(os_error_text(e));
  }
  (void)sync_folder(work->path());
  step(InstallStep::moved_aside);
  if (hooks.before_move_in) hooks.before_move_in();
  {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(bundle, ec))) fs::remove_all(bundle, ec);
  }
  if (::rename(unpacked->c_str(), bundle.c_str()) != 0) {
    const int e = errno;
    // The old bundle goes back to its path; should even that fail, its folder stays.
    if (::rename(aside.c_str(), bundle.c_str()) != 0) work->keep();
    return make_error(os_error_text(e));
  }
  settle();
  return {};
}

void recover_interrupted_installs(const fs::path& bundle) {
  const fs::path parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  const std::string stem = bundle.filename().string();
  if (!is_plain_name(stem)) return;
  const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return;
  std::vector<std::string> names;
  if (const int listing = ::dup(pfd); listing >= 0) {
    if (DIR* dir = ::fdopendir(listing)) {
      while (const dirent* d = ::readdir(dir))
        if (is_install_folder_name(d->d_name, stem)) names.emplace_back(d->d_name);
      ::closedir(dir);
    } else {
      ::close(listing);
    }
  }
  const uid_t me = ::geteuid();
  for (const auto& name : names) {
    // This user's own folder, itself and not a link; one that an install holds is at work.
    struct stat st {};
    if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
      continue;
    const int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // An install that stopped between moving the old bundle aside and moving the new one in:
    // the old one goes back to its path.
    struct stat b {}, kept {};
    if (::fstatat(pfd, stem.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
        ::fstatat(fd, CURRENT_APP_NAME, &kept, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(kept.st_mode) &&
        ::renameat(fd, CURRENT_APP_NAME, pfd, stem.c_str()) == 0)
      (void)::fsync(pfd);
    if (auto r = remove_tree(parent / name); !r) {
      std::fprintf(stderr, "%s\n", format_text(CLEANUP_FAILED, {path_text(parent / name), r.error()}).c_str());
      std::fflush(stderr);
    }
    ::close(fd);
  }
  ::close(pfd);
}

std::optional<fs::path> kept_copy_home(const fs::path& bundle) {
  const fs::path folder = bundle.parent_path();
  if (bundle.filename() != CURRENT_APP_NAME) return std::nullopt;
  const std::string name = folder.filename().string();
  const size_t update_at = name.rfind(".update-");
  if (name.size() < 2 || name[0] != '.' || update_at == std::string::npos || update_at < 2) return std::nullopt;
  const std::string stem = name.substr(1, update_at - 1);
  if (!is_install_folder_name(name, stem) || !stem.ends_with(".app")) return std::nullopt;
  return folder.parent_path() / stem;
}

std::optional<int> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

bool start_program(const fs::path& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, args.data(), environ) == 0;
}

}  // namespace qv::platform::updater
