#include "platform/facilities/updater_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/bridge.h"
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

// A folder that is removed with everything in it when the value goes, unless kept.
class TempFolder {
 public:
  TempFolder() = default;
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&& o) noexcept {
    remove();
    path_ = std::exchange(o.path_, {});
    return *this;
  }
  ~TempFolder() { remove(); }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  void remove() {
    if (path_.empty()) return;
    if (auto r = remove_tree(path_); !r) {
      std::fprintf(stderr, "%s\n", format_text(CLEANUP_FAILED, {path_text(path_), r.error()}).c_str());
      std::fflush(stderr);
    }
    path_.clear();
  }
  fs::path path_;
};

// A new private folder inside parent; on failure, errno_out holds the reason.
Result<TempFolder> make_temp_folder(const fs::path& parent, const std::string& stem, int& errno_out) {
  std::string pattern = (parent / ("." + stem + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    errno_out = errno;
    return make_error(os_error_text(errno_out));
  }
  return TempFolder(fs::path(pattern));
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

// Unpacks the package into the current working folder (see unpack_package).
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

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(format_text(PACKAGE_UNREADABLE, {archive_text(in.get())}));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto unpack_error = [&](const std::string& why) {
      return make_error(format_text(UNPACK_FAILED, {name, dest_text}) + ": " + why);
    };
    const auto type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return unpack_error("only files, folders and links may be unpacked");
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return unpack_error(archive_text(out.get()));
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rr = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return unpack_error(archive_text(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return unpack_error(archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return unpack_error(archive_text(out.get()));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return make_error(format_text(UNPACK_FAILED, {"", dest_text}) + ": " + archive_text(out.get()));
  return {};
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

bool privileged_replace(const fs::path& bundle, const fs::path& unpacked) {
  auto status = run_program({"pkexec", "/bin/sh", "-c", PRIVILEGED_REPLACE_SCRIPT, "sh",
                             bundle.string(), unpacked.string()});
  return status && *status == 0;
}

void touch_bundle(const fs::path& bundle) { (void)run_program({"touch", bundle.string()}); }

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
                            const InstallHooks& hooks) {
  std::lock_guard lock(install_mutex());
  const fs::path parent = bundle.parent_path();
  const std::string stem = bundle.filename().string();

  // Beside the bundle, on its file system, so that the moves below are renames.
  int err = 0;
  auto keep = make_temp_folder(parent, stem, err);
  bool privileged_only = false;
  Result<TempFolder> unpack = make_error("");
  if (keep) {
    unpack = make_temp_folder(parent, stem, err);
  } else if (is_permission_error(err)) {
    // The bundle's folder is closed to this user, so every move there needs the privileged
    // call; the package is unpacked in the system's temporary folder meanwhile.
    privileged_only = true;
    std::error_code ec;
    unpack = make_temp_folder(fs::temp_directory_path(ec), stem, err);
  } else {
    return Error{keep.error()};
  }
  if (!unpack) return Error{unpack.error()};

  if (auto r = unpack_package(package, unpack->path()); !r) return r;
  auto unpacked = find_unpacked_bundle(unpack->path());
  if (!unpacked) return Error{unpacked.error()};

  // The script touches the bundle itself; on failure the unpacked bundle goes with its
  // temporary folder.
  auto replace_with_privileges = [&]() -> Result<void> {
    if (!privileged_replace(bundle, *unpacked)) return make_error(MOVE_INTO_PLACE_FAILED);
    return {};
  };
  if (privileged_only) return replace_with_privileges();

  const fs::path aside = keep->path() / CURRENT_APP_NAME;
  if (::rename(bundle.c_str(), aside.c_str()) != 0) {
    const int e = errno;
    if (is_permission_error(e)) return replace_with_privileges();
    return make_error(os_error_text(e));
  }
  if (hooks.before_move_in) hooks.before_move_in();
  {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(bundle, ec))) fs::remove_all(bundle, ec);
  }
  if (::rename(unpacked->c_str(), bundle.c_str()) != 0) {
    const int e = errno;
    // The old bundle goes back to its path; should even that fail, its folder stays.
    if (::rename(aside.c_str(), bundle.c_str()) != 0) keep->keep();
    return make_error(os_error_text(e));
  }
  touch_bundle(bundle);
  return {};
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
