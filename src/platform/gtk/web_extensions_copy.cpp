#include "platform/gtk/web_extensions_copy.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>

#include "support/files.h"
#include "support/text.h"

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view COPY_PREFIX = "web-extensions-";

struct Kept {
  std::mutex mutex;
  std::string identifier;            // empty: the copy is off
  bool tried = false;                // the first web_extensions_to_load ran
  std::optional<fs::path> copy;      // the copy, while it exists
};

Kept& kept() {
  static Kept k;
  return k;
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The pid a copy's folder name carries, when it is one.
std::optional<pid_t> copy_owner(const std::string& name) {
  if (!name.starts_with(COPY_PREFIX)) return std::nullopt;
  const char* begin = name.data() + COPY_PREFIX.size();
  const char* end = name.data() + name.size();
  pid_t pid = 0;
  auto [at, ec] = std::from_chars(begin, end, pid);
  if (ec != std::errc() || at != end || begin == end || pid <= 0) return std::nullopt;
  return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void report(const char* pattern, const std::string& a, const std::string& b = {}) {
  const std::string line = b.empty() ? format_text(pattern, {a}) : format_text(pattern, {a, b});
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

Result<void> copy_files(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    fs::copy_file(it->path(), to / it->path().filename(), fs::copy_options::none, ec);
    if (ec) break;
  }
  if (ec) return make_error(os_error_text(ec.value()));
  return {};
}

// Makes root (mode 0700) when missing and checks that it is a folder of this user's own.
Result<void> own_root(const fs::path& root) {
  // The runtime folder itself may be missing where it is the cache folder's stand-in.
  if (g_mkdir_with_parents(root.parent_path().c_str(), 0700) != 0) return make_error(os_error_text(errno));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return make_error(os_error_text(errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return make_error(os_error_text(errno));
  // Only a folder of this user: nobody else may place or swap what WebKit loads.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return make_error(os_error_text(EACCES));
  return {};
}

}  // namespace

Result<fs::path> copy_web_extensions(const fs::path& folder, const fs::path& root) {
  if (auto r = own_root(root); !r) return Error{r.error()};

  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = copy_owner(it->path().filename().string());
    if (!owner || *owner == self || process_runs(*owner)) continue;
    if (auto r = remove_tree(it->path()); !r)
      report(REMOVE_COPY_FAILED, path_text(it->path()), r.error());
  }

  const fs::path copy = root / (std::string(COPY_PREFIX) + std::to_string(self));
  // A folder of this pid is a dead process's (pids are reused), never a live one's.
  if (fs::exists(fs::symlink_status(copy, ec))) {
    if (auto r = remove_tree(copy); !r) return Error{r.error()};
  }
  // An instance that is leaving removes the root when its copy was the last one there: made
  // again once when it went between the check above and this copy.
  if (::mkdir(copy.c_str(), 0700) != 0) {
    if (errno != ENOENT) return make_error(os_error_text(errno));
    if (auto r = own_root(root); !r) return Error{r.error()};
    if (::mkdir(copy.c_str(), 0700) != 0) return make_error(os_error_text(errno));
  }
  if (auto r = copy_files(folder, copy); !r) {
    (void)remove_tree(copy);
    return Error{r.error()};
  }
  return copy;
}

Result<void> remove_web_extensions_copy(const fs::path& copy) {
  if (auto r = remove_tree(copy); !r) return r;
  // Fails, as it should, while anything else is in it.
  (void)::rmdir(copy.parent_path().c_str());
  return {};
}

void keep_running_web_extensions(const std::string& app_identifier) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.identifier = is_plain_name(app_identifier) ? app_identifier : std::string();
}

std::string web_extensions_to_load(const std::string& folder) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.identifier.empty()) return folder;
  if (!std::exchange(k.tried, true)) {
    const fs::path root = fs::path(g_get_user_runtime_dir()) / k.identifier;
    auto copy = copy_web_extensions(folder, root);
    if (copy) {
      k.copy = std::move(copy).value();
    } else {
      report(KEEP_EXTENSIONS_FAILED, copy.error());
    }
  }
  return k.copy ? k.copy->string() : folder;
}

void drop_running_web_extensions() {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.identifier.clear();
  if (!k.copy) return;
  if (auto r = remove_web_extensions_copy(*k.copy); !r) report(REMOVE_COPY_FAILED, path_text(*k.copy), r.error());
  k.copy.reset();
}

}  // namespace qv::platform
