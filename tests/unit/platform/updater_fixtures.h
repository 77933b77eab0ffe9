#pragma once
// Helpers of the updater tests: files, programs run by argument vector, a minisign key pair
// made at test time, application bundles and update packages in temporary folders.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/base64.h"

extern char** environ;

namespace uptest {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system's python (quicker to start than a version manager's shim).
inline std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

struct RunResult {
  int status = -1;  // exit status; -1 when it did not start or did not exit normally
  std::string output;  // standard output, and standard error with it unless kept apart
  std::string errors;  // standard error, when kept apart
};

// Runs argv (looked up on PATH) without a shell; gives its exit status and output. With
// errors_apart, standard error is kept in its own text (through a file of the test's temporary
// folder, so that neither stream can block the other).
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                     bool errors_apart = false) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  int err_fd = -1;
  std::string err_path;
  if (errors_apart) {
    err_path = (fs::path(::testing::TempDir()) / "qv-run-stderr-XXXXXX").string();
    err_fd = ::mkstemp(err_path.data());
    if (err_fd < 0) std::abort();
    ::unlink(err_path.c_str());
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errors_apart ? err_fd : fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment, with the given variables in place of those of the same name.
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    const std::string name = var.substr(0, var.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || x.starts_with(name);
    if (!replaced) env_text.push_back(var);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  RunResult r;
  if (rc != 0) {
    ::close(fds[0]);
    if (err_fd >= 0) ::close(err_fd);
    r.output = "could not start " + argv[0];
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (err_fd >= 0) {
    ::lseek(err_fd, 0, SEEK_SET);
    while ((n = ::read(err_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) r.errors.append(buf, static_cast<size_t>(n));
    ::close(err_fd);
  }
  return r;
}

// The lines of a text.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A private folder of the test, removed at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& stem = "qv-updater") {
    std::string pattern = (fs::path(::testing::TempDir()) / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string info_plist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + executable + "</string>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>app.quorvane.desktop</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>0.1.3</string>\n"
         "</dict>\n</plist>\n";
}

// Makes <folder>/<name> as a bundle whose executable is a script with `marker` in it.
inline fs::path make_bundle(const fs::path& folder, const std::string& marker,
                            const std::string& name = "Quorvane.app",
                            const std::string& executable = "quorvane-desktop") {
  const fs::path bundle = folder / name;
  const fs::path exe = bundle / "Contents" / "MacOS" / executable;
  write_file(exe, "#!/bin/sh\n# " + marker + "\n");
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  write_file(bundle / "Contents" / "Info.plist", info_plist(executable));
  write_file(bundle / "Contents" / "Resources" / "marker.txt", marker);
  return bundle;
}

// A .tar.gz of the entries of folder (names relative to it).
inline std::string tar_gz_of(const fs::path& folder, const fs::path& out) {
  auto r = run({"tar", "-C", folder.string(), "-czf", out.string(), "."});
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(out);
}

// An update package holding one bundle with the marker: the .tar.gz bytes.
inline std::string make_package(const fs::path& work, const std::string& marker,
                                const std::string& executable = "quorvane-desktop") {
  const fs::path content = work / ("pkg-" + marker);
  make_bundle(content, marker, "Quorvane.app", executable);
  return tar_gz_of(content, work / ("pkg-" + marker + ".tar.gz"));
}

// A minisign key pair made with the real tool, without a password.
class Signer {
 public:
  explicit Signer(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    auto r = run({"minisign", "-G", "-f", "-W", "-p", pub_file().string(), "-s", sec_file().string()});
    EXPECT_EQ(r.status, 0) << r.output;
  }
  fs::path pub_file() const { return folder_ / "key.pub"; }
  fs::path sec_file() const { return folder_ / "key.sec"; }
  // The setting's value: the Base64 text of the public-key file.
  std::string public_key() const { return qv::base64_encode(read_file(pub_file())); }

  // Signs the file; gives the Base64 text of the signature file (the manifest's value).
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path sig = sig_file(file);
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_file().string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return qv::base64_encode(read_file(sig));
  }
  static fs::path sig_file(const fs::path& file) { return fs::path(file.string() + ".minisig"); }
  // Whether the real tool accepts the signature file beside file.
  bool tool_verifies(const fs::path& file, const fs::path& sig) const {
    return run({"minisign", "-V", "-q", "-p", pub_file().string(), "-m", file.string(), "-x",
                sig.string()})
               .status == 0;
  }

 private:
  fs::path folder_;
};

}  // namespace uptest
