// Runs one test with a home of its own, and keeps it out of the real one.
//
//   test_own_home <program> [arguments...]
//
// CTest runs every test through this program (cmake/tests.cmake registers them so):
// - A fresh folder, $TMPDIR/qv-test-XXXXXX (/tmp without TMPDIR), holds the test's own home:
//   HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME point into its
//   home/ folder, XDG_RUNTIME_DIR at its runtime/ folder (both 0700), and the session bus
//   address at nothing there (a test that needs a bus starts its own). The folder is removed
//   when the test ends; one that a launcher killed on the way left (a runner's time-out) is
//   removed by the next launcher, which finds it unlocked.
// - Run as root, the real home folders (the HOME this program was given, and this user's home
//   in the password database) are guarded: the test runs in a mount namespace of its own in
//   which each of them is an overlay over the real folder, with a writable layer on a tmpfs of
//   this program. The test reads the real home as it is; whatever it writes there (a new file,
//   a changed or removed one, however it came to the path: the environment, the password
//   database, a fixed name) lands in that layer and never reaches the real folder. When the
//   test ends, every entry of the layer is named in one line on standard error, and the test
//   fails. The source and build trees, the test's own folder and what is mounted below a home
//   stay the real ones inside it.
// The exit status is the test's, or 1 when the test wrote into a real home and passed
// otherwise; a test that a signal ended ends this program with the same signal. The signals of
// a runner (SIGTERM, SIGINT, SIGHUP, SIGQUIT) are passed on to the test, and a test whose
// launcher is killed is killed with it.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* FOLDER_PREFIX = "qv-test-";
// A folder is made under this name and renamed to FOLDER_PREFIX once it is locked, so that a
// launcher's tidying never takes a folder that another one has just made for its test.
constexpr const char* NEW_FOLDER_PREFIX = "qv-new-";

pid_t child_pid = -1;

void say(const std::string& text) {
  std::fprintf(stderr, "[own-home] %s\n", text.c_str());
  std::fflush(stderr);
}

std::string system_text(int e) { return std::strerror(e); }

bool is_under(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string(), f = folder.string();
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/');
}

// Removes a tree that may hold folders without write permission (a test's read-only folders).
void remove_tree(const fs::path& top) {
  std::error_code ec;
  if (fs::remove_all(top, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(top, ec);
}

// Removes the folders of launchers that ended without removing theirs: this user's, named as
// ours, not held by a launcher at work.
void tidy_stale_folders(const fs::path& base) {
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name.starts_with(FOLDER_PREFIX) && name.size() == std::strlen(FOLDER_PREFIX) + 6) names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const fs::path p = base / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_tree(p);
    ::close(fd);
  }
}

// The test's folder, made and locked (the lock is held while fd stays open).
std::optional<fs::path> make_own_folder(const fs::path& base, int& fd) {
  std::string pattern = (base / (std::string(NEW_FOLDER_PREFIX) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    say("cannot make a folder in " + base.string() + ": " + system_text(errno));
    return std::nullopt;
  }
  fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const fs::path made = base / (FOLDER_PREFIX + pattern.substr(pattern.size() - 6));
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0 ||
      ::renameat2(AT_FDCWD, pattern.c_str(), AT_FDCWD, made.c_str(), RENAME_NOREPLACE) != 0) {
    say("cannot make " + made.string() + ": " + system_text(errno));
    ::rmdir(pattern.c_str());
    return std::nullopt;
  }
  return made;
}

// The mount points of this namespace (the fifth field of mountinfo, its octal escapes decoded).
std::vector<fs::path> mount_points() {
  std::vector<fs::path> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    out.emplace_back(decoded);
  }
  return out;
}

// One real home folder under guard.
struct Guard {
  fs::path home;         // the real folder, where the overlay lies
  fs::path upper;        // the overlay's writable layer
  int real_fd = -1;      // the real folder itself, beneath the overlay
  timespec upper_mtime{};
};

// What the test wrote into a guarded folder: the entries of its writable layer, each named as
// new, changed or removed (a new folder is named once, not with its content).
void written(const Guard& g, const fs::path& rel, std::vector<std::string>& out) {
  const fs::path upper_dir = rel.empty() ? g.upper : g.upper / rel;
  DIR* dir = ::opendir(upper_dir.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const fs::path r = rel / n;
    struct stat up {}, real {};
    if (::lstat((g.upper / r).c_str(), &up) != 0) continue;
    const fs::path shown = g.home / r;
    if (S_ISCHR(up.st_mode) && up.st_rdev == makedev(0, 0)) {
      out.push_back(shown.string() + " (removed)");
    } else if (::fstatat(g.real_fd, r.c_str(), &real, AT_SYMLINK_NOFOLLOW) != 0) {
      out.push_back(shown.string() + " (new)");
    } else if (S_ISDIR(up.st_mode) && S_ISDIR(real.st_mode)) {
      const size_t before = out.size();
      written(g, r, out);
      // A folder copied up with nothing below it: its own data changed, or something inside
      // was made and removed again.
      if (out.size() == before) out.push_back(shown.string() + " (changed)");
    } else {
      out.push_back(shown.string() + " (changed)");
    }
  }
}

// The real home folders to guard: the HOME given and the password database's home, each a
// folder other than "/", the outer one of two nested ones.
std::vector<fs::path> real_homes() {
  std::vector<fs::path> found;
  auto add = [&](const char* text) {
    if (!text || text[0] != '/') return;
    std::error_code ec;
    const fs::path p = fs::canonical(text, ec);
    if (ec || p == "/" || !fs::is_directory(p, ec)) return;
    found.push_back(p);
  };
  add(std::getenv("HOME"));
  if (const passwd* pw = ::getpwuid(::geteuid())) add(pw->pw_dir);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<fs::path> outer;
  for (const auto& p : found)
    if (std::none_of(outer.begin(), outer.end(), [&](const fs::path& o) { return is_under(p, o); }))
      outer.push_back(p);
  return outer;
}

// Puts every real home under an overlay in a mount namespace of this process (which the test
// inherits). keep_real: folders that stay the real ones where they lie inside a home.
bool guard_homes(const fs::path& own, const std::vector<fs::path>& homes, std::vector<fs::path> keep_real,
                 std::vector<Guard>& guards) {
  if (::unshare(CLONE_NEWNS) != 0) {
    say("cannot make a mount namespace to guard the real home: " + system_text(errno));
    return false;
  }
  // Mounts of the machine still reach the test; the test's never leave it.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    say("cannot make the mounts private: " + system_text(errno));
    return false;
  }
  const fs::path layers = own / "guard";
  if (::mkdir(layers.c_str(), 0700) != 0 || ::mount("tmpfs", layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    say("cannot mount the guard's tmpfs on " + layers.string() + ": " + system_text(errno));
    return false;
  }
  for (const auto& m : mount_points()) keep_real.push_back(m);
  for (size_t i = 0; i < homes.size(); ++i) {
    const fs::path& home = homes[i];
    if (home.string().find_first_of(",:\\") != std::string::npos) {
      say("cannot guard " + home.string() + ": its name holds a character an overlay's options cannot");
      return false;
    }
    Guard g;
    g.home = home;
    g.upper = layers / std::to_string(i) / "upper";
    const fs::path work = layers / std::to_string(i) / "work";
    std::error_code ec;
    fs::create_directories(g.upper, ec);
    fs::create_directories(work, ec);
    g.real_fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (ec || g.real_fd < 0) {
      say("cannot prepare the guard of " + home.string() + ": " + (ec ? ec.message() : system_text(errno)));
      return false;
    }
    // What stays real inside this home, outer folders first (a recursive bind brings along
    // what lies below it).
    std::vector<fs::path> inside;
    for (const auto& k : keep_real)
      if (is_under(k, home)) inside.push_back(k);
    std::sort(inside.begin(), inside.end());
    std::vector<std::pair<fs::path, int>> binds;
    for (const auto& k : inside) {
      if (std::any_of(binds.begin(), binds.end(), [&](const auto& b) { return is_under(k, b.first); })) continue;
      const int fd = ::open(k.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) binds.emplace_back(k, fd);
    }
    const std::string options = "lowerdir=" + home.string() + ",upperdir=" + g.upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", home.c_str(), "overlay", 0, options.c_str()) != 0) {
      say("cannot put an overlay on " + home.string() + ": " + system_text(errno));
      return false;
    }
    for (const auto& [path, fd] : binds) {
      const std::string source = "/proc/self/fd/" + std::to_string(fd);
      if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        say("cannot keep " + path.string() + " real inside the guard: " + system_text(errno));
        return false;
      }
      ::close(fd);
    }
    struct stat st {};
    if (::stat(g.upper.c_str(), &st) == 0) g.upper_mtime = st.st_mtim;
    guards.push_back(g);
  }
  return true;
}

void forward(int sig) {
  if (child_pid > 0) ::kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
    return 2;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::error_code ec;
  const fs::path base = tmpdir && tmpdir[0] == '/' && fs::is_directory(tmpdir, ec) ? fs::path(tmpdir) : fs::path("/tmp");
  tidy_stale_folders(base);
  int lock_fd = -1;
  const auto own = make_own_folder(base, lock_fd);
  if (!own) return 1;
  const fs::path home = *own / "home", runtime = *own / "runtime";
  for (const fs::path& p : {home, home / ".config", home / ".local", home / ".local" / "share",
                            home / ".local" / "state", home / ".cache", runtime}) {
    if (::mkdir(p.c_str(), 0700) != 0) {
      say("cannot make " + p.string() + ": " + system_text(errno));
      remove_tree(*own);
      return 1;
    }
  }

  // Read before HOME changes: the homes this test must leave alone.
  const std::vector<fs::path> homes = ::geteuid() == 0 ? real_homes() : std::vector<fs::path>{};
  std::vector<Guard> guards;
  const fs::path cwd = fs::current_path(ec);
  if (!homes.empty()) {
    std::vector<fs::path> keep_real = {QV_SOURCE_DIR, QV_BINARY_DIR, *own};
    if (!cwd.empty()) keep_real.push_back(cwd);
    for (auto& k : keep_real) k = fs::weakly_canonical(k, ec);
    if (!guard_homes(*own, homes, keep_real, guards)) {
      remove_tree(*own);
      return 1;
    }
    // The working folder as the test sees it from now on.
    if (!cwd.empty()) (void)::chdir(cwd.c_str());
  }

  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (*own / "no-bus").string()).c_str(), 1);
  // Tells a test program that its home is its own already (tests/unit/platform/temp_home.h).
  ::setenv("QV_OWN_HOME", own->c_str(), 1);

  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
  const pid_t launcher = ::getpid();
  child_pid = ::fork();
  if (child_pid < 0) {
    say("cannot start " + std::string(argv[1]) + ": " + system_text(errno));
    remove_tree(*own);
    return 1;
  }
  if (child_pid == 0) {
    // The test does not outlive its launcher (an e2e test then ends its whole PID namespace).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launcher) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &dfl, nullptr);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "[own-home] cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child_pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::vector<std::string> writes;
  for (const auto& g : guards) {
    const size_t before = writes.size();
    written(g, {}, writes);
    struct stat st {};
    if (writes.size() == before && ::stat(g.upper.c_str(), &st) == 0 &&
        (st.st_mtim.tv_sec != g.upper_mtime.tv_sec || st.st_mtim.tv_nsec != g.upper_mtime.tv_nsec))
      writes.push_back(g.home.string() + " (changed)");
  }
  for (const auto& g : guards) (void)::umount2(g.home.c_str(), MNT_DETACH);
  if (!guards.empty()) (void)::umount2((*own / "guard").c_str(), MNT_DETACH);
  remove_tree(*own);
  ::close(lock_fd);

  if (!writes.empty()) {
    std::string names;
    for (const auto& w : writes) names += "\n  " + w;
    say(std::string(argv[1]) + " wrote into the real home folder (nothing of it reached the folder):" + names);
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return code == 0 && !writes.empty() ? 1 : code;
}
