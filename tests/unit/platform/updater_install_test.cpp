// Installing an update package over a real bundle in a temporary folder: the replace, archives
// that try to leave their folder, packages without a bundle, the restore of the old bundle,
// the privileged move as an unprivileged user (and its script as root on a tree another user
// owns), the clean-up of read-only folders, and installs that never overlap.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/facilities/updater_bundle.h"
#include "platform/facilities/updater_install_helper.h"
#include "platform/facilities/updater_minisign.h"
#include "platform/bridge.h"
#include "updater_fixtures.h"

namespace {

using namespace uptest;
using namespace qv::platform::updater;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const char* step_name(InstallStep s) {
  return s == InstallStep::unpacked ? "unpacked" : s == InstallStep::moved_aside ? "moved_aside" : "swapped";
}

// Started as a start of the application that tidies beside its bundle (see InstallAtWork), this
// program tidies and exits before any test runs.
const bool TIDYING_START = [] {
  const char* bundle = std::getenv("QV_TEST_TIDY_BUNDLE");
  if (!bundle) return false;
  recover_interrupted_installs(bundle);
  std::fflush(nullptr);
  std::_Exit(0);
}();

// Started as the unprivileged installer of the permission tests (see PrivilegedMove), this
// program installs and exits before any test runs.
// With QV_TEST_STOP_AT it kills itself after that step of the install (see InterruptedInstall);
// with QV_TEST_NO_EXCHANGE set, it swaps as on a file system without the exchanging rename;
// with QV_TEST_FSYNC_LOG (see the fault shim), it notes each step in that log as "STEP <name>".
const bool INSTALL_HELPER = [] {
  const char* bundle = std::getenv("QV_TEST_INSTALL_BUNDLE");
  const char* package = std::getenv("QV_TEST_INSTALL_PACKAGE");
  if (!bundle || !package) return false;
  const std::string bytes = read_file(package);
  InstallHooks hooks;
  const char* no_exchange = std::getenv("QV_TEST_NO_EXCHANGE");
  hooks.no_exchange = no_exchange && *no_exchange;
  const char* stop = std::getenv("QV_TEST_STOP_AT");
  const char* log = std::getenv("QV_TEST_FSYNC_LOG");
  hooks.at_step = [stop_at = std::string(stop ? stop : ""), log = std::string(log ? log : "")](InstallStep s) {
    if (!log.empty()) {
      if (FILE* f = std::fopen(log.c_str(), "a")) {
        std::fprintf(f, "STEP %s\n", step_name(s));
        std::fclose(f);
      }
    }
    if (stop_at == step_name(s)) ::kill(::getpid(), SIGKILL);
  };
  const char* signature = std::getenv("QV_TEST_INSTALL_SIGNATURE");
  const char* version = std::getenv("QV_TEST_INSTALL_VERSION");
  const PackageProof proof{signature ? signature : "", version ? version : "0.1.3"};
  auto r = install_bundle(bundle, bytes_of(bytes), hooks, signature ? &proof : nullptr);
  std::printf("%s\n", r.ok() ? "INSTALLED" : r.error().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

// Started as the bundle's install helper (by the stand-in pkexec of PrivilegedMove, as root):
// "<this program> <helper's path> <version> <signature>", the test's key in the environment.
const bool HELPER_MODE = [] {
  const char* key = std::getenv("QV_TEST_HELPER_KEY");
  if (!key) return false;
  const std::string cmdline = read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::_Exit(run_install_helper(static_cast<int>(argv.size() - 1), argv.data(), args.at(1), key));
}();

// A .tar.gz made entry by entry (python's tarfile), for archives the tar tool would not write.
std::string craft_tar(const fs::path& out, const nlohmann::json& entries) {
  static const char* script = R"(
import io, json, os, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    for e in json.loads(sys.argv[2]):
        i = tarfile.TarInfo(e["name"])
        data = os.urandom(e["random"]) if "random" in e else e.get("data", "").encode()
        i.type = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                  "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}[e["type"]]
        i.mode = int(e.get("mode", "755"), 8)
        i.linkname = e.get("target", "")
        i.size = len(data) if i.type == tarfile.REGTYPE else 0
        t.addfile(i, io.BytesIO(data) if i.size else None)
)";
  auto r = run({python(), "-c", script, out.string(), entries.dump()});
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(out);
}

// A complete bundle as tar entries, with the marker.
nlohmann::json bundle_entries(const std::string& marker) {
  return nlohmann::json::array({
      {{"name", "Quorvane.app"}, {"type", "dir"}},
      {{"name", "Quorvane.app/Contents"}, {"type", "dir"}},
      {{"name", "Quorvane.app/Contents/MacOS"}, {"type", "dir"}},
      {{"name", "Quorvane.app/Contents/MacOS/quorvane-desktop"}, {"type", "file"}, {"data", "#!/bin/sh\n"}},
      {{"name", "Quorvane.app/Contents/Info.plist"}, {"type", "file"}, {"data", info_plist("quorvane-desktop")}},
      {{"name", "Quorvane.app/Contents/Resources"}, {"type", "dir"}},
      {{"name", "Quorvane.app/Contents/Resources/marker.txt"}, {"type", "file"}, {"data", marker}},
  });
}

// Every entry below top by relative path: a file's content, "<folder>" or "-> <target>".
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(fs::symlink_status(top))) return out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string rel = fs::relative(e.path(), top).string();
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "<folder>";
    else out[rel] = read_file(e.path());
  }
  return out;
}

// Folders made beside the bundle for an install.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".Quorvane.app.update-")) out.push_back(e.path());
  return out;
}

// Every entry of the tree (the top included) that is not root's, or whose mode is wider than
// 0755 or has a set-id or sticky bit; links are judged by their own owner.
std::vector<std::string> not_root_0755(const fs::path& top) {
  std::vector<std::string> out;
  auto judge = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return out.push_back(p.string() + ": gone");
    const bool link = S_ISLNK(st.st_mode);
    if (st.st_uid != 0 || st.st_gid != 0 || (!link && (st.st_mode & 07777 & ~0755) != 0)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out.push_back(p.string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode);
    }
  };
  judge(top);
  for (const auto& e : fs::recursive_directory_iterator(top)) judge(e.path());
  return out;
}

// Gives the tree (not following links) to nobody:nogroup, as a tree the user unpacked is.
void give_to_nobody(const fs::path& top) {
  ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0) << top;
  for (const auto& e : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
}

class Install : public ::testing::Test {
 protected:
  TempFolder tmp;
  fs::path apps = tmp / "Applications";
  fs::path bundle;
  void SetUp() override { bundle = make_bundle(apps, "old"); }
  std::string marker() const { return read_file(bundle / "Contents" / "Resources" / "marker.txt"); }
};

TEST_F(Install, ReplacesTheBundleAndLeavesNothingBehind) {
  const std::string package = make_package(tmp.path(), "new");
  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  auto r = install_bundle(bundle, bytes_of(package));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(marker(), "new");
  const fs::path exe = bundle / "Contents" / "MacOS" / "quorvane-desktop";
  EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
  // touch ran on the bundle after the archive's own times were restored.
  EXPECT_GE(fs::last_write_time(bundle), before);
  EXPECT_TRUE(leftovers(apps).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
}

// Archives with an entry that would write outside the unpack folder, or make a device or a
// pipe: refused, the old bundle stays, nothing is written outside.
TEST_F(Install, ArchivesThatTryToEscapeAreRefused) {
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  write_file(outside / "x", "keep");
  struct Case {
    const char* what;
    nlohmann::json extra;
  } cases[] = {
      {"dot-dot", {{{"name", "Quorvane.app/../../../outside/evil"}, {"type", "file"}, {"data", "x"}}}},
      {"absolute path", {{{"name", (outside / "evil").string()}, {"type", "file"}, {"data", "x"}}}},
      {"through a symbolic link",
       {{{"name", "Quorvane.app/link"}, {"type", "symlink"}, {"target", outside.string()}},
        {{"name", "Quorvane.app/link/evil"}, {"type", "file"}, {"data", "x"}}}},
      {"hard link out", {{{"name", "Quorvane.app/hard"}, {"type", "hardlink"}, {"target", "../../outside/x"}}}},
      {"absolute hard link", {{{"name", "Quorvane.app/hard"}, {"type", "hardlink"}, {"target", (outside / "x").string()}}}},
      {"named pipe", {{{"name", "Quorvane.app/fifo"}, {"type", "fifo"}}}},
      {"device", {{{"name", "Quorvane.app/dev"}, {"type", "chr"}}}},
  };
  for (const auto& c : cases) {
    nlohmann::json entries = bundle_entries("new");
    for (const auto& e : c.extra) entries.push_back(e);
    const std::string package = craft_tar(tmp / "evil.tar.gz", entries);
    auto r = install_bundle(bundle, bytes_of(package));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().starts_with("failed to unpack `")) << c.what << ": " << r.error();
    EXPECT_EQ(marker(), "old") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.what;
    EXPECT_EQ(read_file(outside / "x"), "keep") << c.what;
    EXPECT_TRUE(leftovers(apps).empty()) << c.what;
  }
}

TEST_F(Install, PackagesThatCannotBeUnpackedOrHoldNoBundleLeaveTheOldOne) {
  const std::string good = make_package(tmp.path(), "new");
  nlohmann::json wrong_exe = bundle_entries("new");
  wrong_exe[4]["data"] = info_plist("missing-exe");
  nlohmann::json escaping_exe = bundle_entries("new");
  escaping_exe[4]["data"] = info_plist("../../../bin/sh");
  struct Case {
    const char* what;
    std::string package;
    std::string error_start;
  } cases[] = {
      {"not gzip", "plain bytes, no archive", "failed to read the update package: "},
      {"cut short", good.substr(0, good.size() / 2), "failed to"},
      {"empty", "", "failed to read the update package: "},
      {"no bundle", craft_tar(tmp / "a.tar.gz", {{{"name", "readme.txt"}, {"type", "file"}, {"data", "x"}}}),
       PACKAGE_WITHOUT_BUNDLE},
      {"Info.plist names no file", craft_tar(tmp / "b.tar.gz", wrong_exe), PACKAGE_WITHOUT_BUNDLE},
      {"Info.plist names a path", craft_tar(tmp / "c.tar.gz", escaping_exe), PACKAGE_WITHOUT_BUNDLE},
  };
  for (const auto& c : cases) {
    auto r = install_bundle(bundle, bytes_of(c.package));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
    EXPECT_EQ(marker(), "old") << c.what;
    EXPECT_TRUE(leftovers(apps).empty()) << c.what;
  }
}

// The new bundle vanishes right before it moves in (without the exchange: after the old one
// was moved aside): the old one stays or goes back, and the reply is the I/O error.
TEST_F(Install, OldBundleIsRestoredWhenTheNewOneCannotMoveIn) {
  const std::string package = make_package(tmp.path(), "new");
  for (const bool no_exchange : {true, false}) {
    InstallHooks hooks;
    hooks.no_exchange = no_exchange;
    hooks.before_move_in = [&] {
      EXPECT_EQ(fs::exists(bundle), !no_exchange);
      for (const auto& folder : leftovers(apps))
        for (const auto& e : fs::directory_iterator(folder))
          if (e.path().extension() == ".app") fs::remove_all(e.path());
    };
    auto r = install_bundle(bundle, bytes_of(package), hooks);
    ASSERT_FALSE(r.ok()) << no_exchange;
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << no_exchange;
    EXPECT_EQ(marker(), "old") << no_exchange;
    EXPECT_TRUE(leftovers(apps).empty()) << no_exchange;
  }
}

// The bundle on a small file system that the new bundle does not fit: wherever in the archive
// the entry that meets the full disk lies, the install fails with the system's text, the old
// bundle stays whole and the partial tree is gone (the space is free again).
TEST(InstallOnAFullDisk, FailsWholeAndKeepsTheOldBundle) {
  TempFolder tmp;
  const fs::path apps = tmp / "apps";
  fs::create_directories(apps);
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare (the updater tests run as root)";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0);
  const fs::path bundle = make_bundle(apps, "old");
  auto used = [&] {
    struct statvfs v {};
    EXPECT_EQ(::statvfs(apps.c_str(), &v), 0);
    return (v.f_blocks - v.f_bfree) * v.f_frsize;
  };
  const auto used_before = used();
  // Random bytes: nothing the disk writer could leave as a hole.
  const nlohmann::json big = {{"name", "Quorvane.app/Contents/Resources/big.bin"}, {"type", "file"},
                              {"random", 6 << 20}};
  const nlohmann::json small = {{"name", "Quorvane.app/Contents/Resources/small.bin"}, {"type", "file"},
                                {"random", 300 << 10}};
  struct Case {
    const char* what;
    nlohmann::json entries;
  } cases[] = {
      {"big file last", [&] {
         auto e = bundle_entries("new");
         for (int i = 0; i < 3; ++i) e.push_back(small), e.back()["name"] = "Quorvane.app/Contents/s" + std::to_string(i);
         e.push_back(big);
         return e;
       }()},
      {"big file first", [&] {
         auto e = nlohmann::json::array({{{"name", "Quorvane.app"}, {"type", "dir"}},
                                         {{"name", "Quorvane.app/Contents"}, {"type", "dir"}},
                                         {{"name", "Quorvane.app/Contents/Resources"}, {"type", "dir"}}});
         e.push_back(big);
         for (const auto& x : bundle_entries("new")) e.push_back(x);
         return e;
       }()},
      {"many small files after the space ran out", [&] {
         auto e = bundle_entries("new");
         for (int i = 0; i < 16; ++i) e.push_back(small), e.back()["name"] = "Quorvane.app/Contents/s" + std::to_string(i);
         return e;
       }()},
  };
  for (const auto& c : cases) {
    const std::string package = craft_tar(tmp / "big.tar.gz", c.entries);
    auto r = install_bundle(bundle, bytes_of(package));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "No space left on device (os error 28)") << c.what;
    EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "old") << c.what;
    EXPECT_EQ(read_file(bundle / "Contents/MacOS/quorvane-desktop"), "#!/bin/sh\n# old\n") << c.what;
    EXPECT_TRUE(leftovers(apps).empty()) << c.what;
    EXPECT_EQ(used(), used_before) << c.what;
  }
  // With room again, the same kind of package installs.
  const std::string fits = craft_tar(tmp / "fits.tar.gz", [&] {
    auto e = bundle_entries("new");
    e.push_back(small);
    return e;
  }());
  auto r = install_bundle(bundle, bytes_of(fits));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "new");
  EXPECT_EQ(fs::file_size(bundle / "Contents/Resources/small.bin"), 300u << 10);
  EXPECT_EQ(::umount2(apps.c_str(), MNT_DETACH), 0);
}

// An installer (this program as INSTALL_HELPER) with the fault shim preloaded, over a bundle of
// its own.
class InstallOnAFailingDisk : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
  }
  // Installs the package; shim: the shim's settings.
  RunResult install(const std::string& package, const std::vector<std::string>& shim) {
    write_file(tmp / "package.tar.gz", package);
    std::vector<std::string> env = {"QV_TEST_INSTALL_BUNDLE=" + bundle.string(),
                                    "QV_TEST_INSTALL_PACKAGE=" + (tmp / "package.tar.gz").string(),
                                    std::string("LD_PRELOAD=") + QV_FAULT_SHIM};
    env.insert(env.end(), shim.begin(), shim.end());
    return run({fs::read_symlink("/proc/self/exe").string()}, env);
  }
  TempFolder tmp;
  fs::path apps = tmp / "apps";
  fs::path bundle = make_bundle(apps, "old");
};

// A disk that reports a write error when the files of the unpacked tree are flushed (fsync of
// regular files failing; folders flush): the install fails with the system's text and replaces
// nothing.
TEST_F(InstallOnAFailingDisk, FailedFlushFailsTheInstall) {
  auto r = install(make_package(tmp.path(), "new"), {"QV_TEST_FAIL_FSYNC=1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "Input/output error (os error 5)\n");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "old");
  EXPECT_EQ(leftovers(apps), std::vector<fs::path>{});
}

// What the install flushes before it replaces anything (the shim's record of every flush, and
// the step the installer notes): every file and folder of the new bundle, at every depth, the
// bundle's own folder among them; links have nothing of their own to flush.
TEST_F(InstallOnAFailingDisk, EveryFileAndFolderOfTheNewTreeIsFlushedBeforeTheSwap) {
  nlohmann::json entries = bundle_entries("new");
  for (const char* folder : {"Quorvane.app/Contents/Frameworks", "Quorvane.app/Contents/Frameworks/a",
                             "Quorvane.app/Contents/Frameworks/a/b", "Quorvane.app/Contents/Frameworks/empty"})
    entries.push_back({{"name", folder}, {"type", "dir"}});
  entries.push_back({{"name", "Quorvane.app/Contents/Frameworks/a/b/deep.so"}, {"type", "file"}, {"random", 70000}});
  entries.push_back({{"name", "Quorvane.app/Contents/Frameworks/a/empty.txt"}, {"type", "file"}});
  entries.push_back({{"name", "Quorvane.app/Contents/Frameworks/current"}, {"type", "symlink"}, {"target", "a"}});
  const fs::path log = tmp / "flushes.log";
  auto r = install(craft_tar(tmp / "crafted.tar.gz", entries), {"QV_TEST_FSYNC_LOG=" + log.string()});
  ASSERT_EQ(r.output, "INSTALLED\n");
  // The inodes flushed before the new bundle took the bundle's place.
  std::set<std::string> before_swap;
  bool unpacked = false;
  for (const auto& line : lines_of(read_file(log))) {
    if (line == "STEP unpacked") unpacked = true;
    if (!unpacked && !line.starts_with("STEP ")) before_swap.insert(line);
  }
  ASSERT_TRUE(unpacked) << read_file(log);
  // The installed tree keeps the inodes it was unpacked with.
  std::vector<std::string> not_flushed;
  auto judge = [&](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    if (S_ISLNK(st.st_mode)) return;
    if (!before_swap.contains(std::to_string(st.st_dev) + " " + std::to_string(st.st_ino)))
      not_flushed.push_back(fs::relative(p, apps).string());
  };
  judge(bundle);
  for (const auto& e : fs::recursive_directory_iterator(bundle)) judge(e.path());
  std::sort(not_flushed.begin(), not_flushed.end());
  EXPECT_EQ(not_flushed, std::vector<std::string>{});
  EXPECT_EQ(read_file(bundle / "Contents/Frameworks/a/b/deep.so").size(), 70000u);
}

// The install stopped (killed) after each of its steps, with and without the exchanging rename,
// then the start that follows: the bundle's path holds the old or the new release, whole,
// and nothing of the install is left beside it.
TEST(InterruptedInstall, EveryStopLeavesAWholeReleaseAtTheBundlesPath) {
  struct Case {
    const char* stop_at;
    bool no_exchange;
    const char* release;  // what the start finds at the bundle's path
  } cases[] = {
      {"unpacked", false, "old"},     {"swapped", false, "new"},  {"unpacked", true, "old"},
      {"moved_aside", true, "old"}, {"swapped", true, "new"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.stop_at) + (c.no_exchange ? " without the exchange" : "");
    TempFolder tmp;
    const fs::path apps = tmp / "apps";
    const fs::path bundle = make_bundle(apps, "old");
    write_file(tmp / "package.tar.gz", make_package(tmp.path(), "new"));
    const std::map<std::string, std::string> old_tree = tree_of(bundle);
    const std::map<std::string, std::string> new_tree = tree_of(tmp / "pkg-new" / "Quorvane.app");
    auto r = run({fs::read_symlink("/proc/self/exe").string()},
                 {"QV_TEST_INSTALL_BUNDLE=" + bundle.string(),
                  "QV_TEST_INSTALL_PACKAGE=" + (tmp / "package.tar.gz").string(),
                  std::string("QV_TEST_STOP_AT=") + c.stop_at,
                  std::string("QV_TEST_NO_EXCHANGE=") + (c.no_exchange ? "1" : "")});
    EXPECT_EQ(r.status, -1) << what << ": the installer was not stopped: " << r.output;
    ASSERT_EQ(leftovers(apps).size(), 1u) << what;
    // Where the exchange swapped the trees, the old one took the new one's place.
    if (std::string(c.stop_at) == "swapped") {
      EXPECT_TRUE(fs::exists(leftovers(apps)[0] / (c.no_exchange ? CURRENT_APP_NAME : "Quorvane.app"))) << what;
    }
    // The start: from the bundle's path, or, where nothing is there, from the kept copy.
    fs::path start = bundle;
    if (!fs::exists(bundle)) {
      start = leftovers(apps)[0] / CURRENT_APP_NAME;
      ASSERT_EQ(kept_copy_home(start), bundle) << what;
    }
    ASSERT_TRUE(fs::is_directory(start)) << what;
    recover_interrupted_installs(kept_copy_home(start).value_or(start));
    EXPECT_EQ(tree_of(bundle), std::string(c.release) == "old" ? old_tree : new_tree) << what;
    EXPECT_EQ(leftovers(apps), std::vector<fs::path>{}) << what;
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << what;
  }
}

// What the tidying of a start leaves alone: another user's folder of the same name, a link of
// that name (and what it points to), a name of another pattern, a folder an install holds.
TEST(InterruptedInstall, TidyingTouchesOnlyThisUsersIdleInstallFolders) {
  TempFolder tmp;
  const fs::path apps = tmp / "apps";
  const fs::path bundle = make_bundle(apps, "old");
  const fs::path mine = apps / ".Quorvane.app.update-a1B2c3";
  make_bundle(mine, "partial", CURRENT_APP_NAME);
  write_file(apps / ".Quorvane.app.update-Z9y8x7" / "Quorvane.app" / "x", "half unpacked");
  const fs::path theirs = apps / ".Quorvane.app.update-nobody";
  write_file(theirs / "x", "another user's");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path target = tmp / "elsewhere";
  write_file(target / "keep", "keep");
  fs::create_directory_symlink(target, apps / ".Quorvane.app.update-link01");
  write_file(apps / ".Quorvane.app.update-toolong1" / "x", "not an install folder");
  write_file(apps / ".Other.app.update-a1b2c3" / "x", "another bundle's");
  write_file(apps / ".Quorvane.app.update-held01" / "x", "at work");
  // Held as an install holds its folder (a lock of another open file is refused, in this
  // process too).
  const int held = ::open((apps / ".Quorvane.app.update-held01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  recover_interrupted_installs(bundle);
  ::close(held);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".Other.app.update-a1b2c3", ".Quorvane.app.update-held01",
                                             ".Quorvane.app.update-link01", ".Quorvane.app.update-nobody",
                                             ".Quorvane.app.update-toolong1", "Quorvane.app"}));
  EXPECT_EQ(read_file(target / "keep"), "keep");
  EXPECT_EQ(read_file(theirs / "x"), "another user's");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "old");
}

// A start of the application tidies beside the bundle (a process of its own) while an install
// of this process is at work, after each step of it: it leaves that install's folder and the
// bundle's path as they are, and the install ends with the new bundle in place and nothing
// left beside it.
TEST_F(Install, AStartsTidyingLeavesAnInstallAtWorkAlone) {
  const std::string package = make_package(tmp.path(), "new");
  struct Case {
    InstallStep step;
    bool no_exchange;
  } cases[] = {
      {InstallStep::unpacked, false}, {InstallStep::swapped, false},   {InstallStep::unpacked, true},
      {InstallStep::moved_aside, true}, {InstallStep::swapped, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(step_name(c.step)) + (c.no_exchange ? " without the exchange" : "");
    for (const auto& folder : leftovers(apps)) fs::remove_all(folder);  // of a case that failed
    make_bundle(apps, "old");
    InstallHooks hooks;
    hooks.no_exchange = c.no_exchange;
    int tidied = 0;
    hooks.at_step = [&](InstallStep s) {
      if (s != c.step) return;
      const auto folders = leftovers(apps);
      ASSERT_EQ(folders.size(), 1u) << what;
      const auto work_before = tree_of(folders[0]);
      const auto bundle_before = tree_of(bundle);
      const bool bundle_there = fs::exists(fs::symlink_status(bundle));
      auto start = run({fs::read_symlink("/proc/self/exe").string()}, {"QV_TEST_TIDY_BUNDLE=" + bundle.string()});
      ++tidied;
      EXPECT_EQ(start.status, 0) << what << ": " << start.output;
      EXPECT_EQ(start.output, "") << what;
      EXPECT_EQ(leftovers(apps), folders) << what;
      EXPECT_EQ(tree_of(folders[0]), work_before) << what;
      EXPECT_EQ(fs::exists(fs::symlink_status(bundle)), bundle_there) << what;
      EXPECT_EQ(tree_of(bundle), bundle_before) << what;
    };
    auto r = install_bundle(bundle, bytes_of(package), hooks);
    EXPECT_EQ(tidied, 1) << what;
    EXPECT_TRUE(r.ok()) << what << ": " << (r.ok() ? "" : r.error());
    EXPECT_EQ(marker(), "new") << what;
    EXPECT_EQ(leftovers(apps), std::vector<fs::path>{}) << what;
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << what;
  }
}

TEST_F(Install, InstallsOfOneProcessNeverOverlap) {
  const std::string a = make_package(tmp.path(), "a"), b = make_package(tmp.path(), "b");
  std::atomic<int> inside{0}, most{0};
  InstallHooks hooks;
  hooks.before_move_in = [&] {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    --inside;
  };
  qv::Result<void> ra = qv::make_error("not run"), rb = qv::make_error("not run");
  std::thread ta([&] { ra = install_bundle(bundle, bytes_of(a), hooks); });
  std::thread tb([&] { rb = install_bundle(bundle, bytes_of(b), hooks); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra.ok()) << ra.error();
  EXPECT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(marker() == "a" || marker() == "b");
  EXPECT_TRUE(leftovers(apps).empty());
}

TEST(BundleLayout, BundleOfTheExecutableAndWhatARestartStarts) {
  TempFolder tmp;
  const fs::path bundle = make_bundle(tmp.path(), "m", "Quorvane.app", "quorvane-desktop");
  const fs::path exe = bundle / "Contents" / "MacOS" / "old-name";
  EXPECT_EQ(bundle_path_for(exe).value(), bundle);
  for (const char* outside : {"/usr/bin/quorvane-desktop", "/Contents/MacOS/x", "/a/MacOS/x", "x"}) {
    auto r = bundle_path_for(outside);
    ASSERT_FALSE(r.ok()) << outside;
    EXPECT_EQ(r.error(), "Failed to determine updater package extract path.");
  }
  EXPECT_EQ(read_bundle_executable(bundle), "quorvane-desktop");
  // The name Info.plist gives, inside the bundle; the running one elsewhere or without it.
  EXPECT_EQ(restart_executable(exe), bundle / "Contents" / "MacOS" / "quorvane-desktop");
  EXPECT_EQ(restart_executable("/usr/bin/q"), fs::path("/usr/bin/q"));
  write_file(bundle / "Contents" / "Info.plist", "<plist><dict></dict></plist>");
  EXPECT_EQ(restart_executable(exe), exe);
  write_file(bundle / "Contents" / "Info.plist",
             "<dict><key>CFBundleExecutable</key>\n\t<string>q&amp;d</string></dict>");
  EXPECT_EQ(read_bundle_executable(bundle), "q&d");
  write_file(bundle / "Contents" / "Info.plist", "<dict><key>CFBundleExecutable</key><string>../x</string></dict>");
  EXPECT_EQ(read_bundle_executable(bundle), std::nullopt);
}

// The install as an unprivileged user (nobody) who may not replace a bundle of root's: one
// pkexec call of the bundle's helper, absent, refusing or granting (a stand-in first on PATH
// that hands the call to a thread of this test, which runs it as root). The bundle's helper is
// this program run as the helper (HELPER_MODE), with the test's public key in place of the
// release key compiled into the real one.
class PrivilegedMove : public ::testing::Test {
 protected:
  TempFolder tmp;
  fs::path apps = tmp / "apps";
  fs::path user = tmp / "user";  // what nobody may write: the stand-in's request, TMPDIR
  fs::path agent = tmp / "agent";  // root's answers to the stand-in
  fs::path fakebin = tmp / "bin";
  fs::path own_tmp = user / "tmpdir";
  fs::path pkexec_log = user / "pkexec.log";
  fs::path package = tmp / "package.tar.gz";
  fs::path release = tmp / "release";  // the signed release's bundle, unpacked
  fs::path bundle = apps / "Quorvane.app";
  Signer signer{tmp / "keys"};
  std::string signature;

  void SetUp() override {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);  // 0755
    fs::create_directories(fakebin);
    fs::create_directories(own_tmp);
    fs::create_directories(agent);
    fs::permissions(user, fs::perms::all);
    fs::permissions(own_tmp, fs::perms::all);
    publish(bundle_entries("new"));
  }

  void TearDown() override {
    if (agent_.joinable()) agent_.join();
  }

  // The signed package of these entries (with the helper), and the release it holds.
  void publish(nlohmann::json entries) {
    entries.push_back({{"name", "Quorvane.app/Contents/MacOS/" + std::string(INSTALL_HELPER_NAME)},
                       {"type", "file"}, {"data", helper_script()}});
    craft_tar(package, entries);
    fs::permissions(package, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    signature = signer.sign(package, "timestamp:1700000000\tversion:0.1.3");
    fs::remove_all(release);
    fs::create_directories(release);
    ASSERT_EQ(run({"tar", "-C", release.string(), "-xzf", package.string()}).status, 0);
  }

  // The helper of the test's bundles: this program as the helper, with the test's key.
  std::string helper_script() const {
    return "#!/bin/sh\nQV_TEST_HELPER_KEY='" + signer.public_key() + "' exec '" +
           fs::read_symlink("/proc/self/exe").string() + "' \"$0\" \"$@\"\n";
  }

  // A root's bundle in root's folder, with the helper.
  void roots_bundle(const std::string& marker = "old") {
    make_bundle(apps, marker);
    write_file(bundle / "Contents" / "MacOS" / INSTALL_HELPER_NAME, helper_script());
    fs::permissions(bundle / "Contents" / "MacOS" / INSTALL_HELPER_NAME,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
  }

  void fake_pkexec(const std::string& body) {
    write_file(fakebin / "pkexec", "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$QV_PKEXEC_LOG\"\n" + body + "\n");
    fs::permissions(fakebin / "pkexec", fs::perms::all);
  }

  // A pkexec that grants the call: it hands its arguments and its standard input to a thread
  // of this test, which runs them as root (as the real one does once the user authenticated)
  // and gives back the output and the status.
  void pkexec_as_root() {
    fake_pkexec(
        "cat > \"$QV_PKEXEC_REQUEST.in\"\n"
        "sleep \"${QV_PKEXEC_PROMPT:-0}\"\n"
        "printf '%s\\0' \"$@\" > \"$QV_PKEXEC_REQUEST.part\" && mv \"$QV_PKEXEC_REQUEST.part\" \"$QV_PKEXEC_REQUEST\"\n"
        "while [ ! -e \"$QV_PKEXEC_DONE\" ]; do sleep 0.05; done\n"
        "cat \"$QV_PKEXEC_DONE.out\"\n"
        "cat \"$QV_PKEXEC_DONE.err\" >&2\n"
        "exit \"$(cat \"$QV_PKEXEC_DONE\")\"");
    agent_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!fs::exists(request_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!fs::exists(request_)) return;
      const std::string text = read_file(request_);
      std::vector<std::string> argv;
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        argv.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      std::vector<std::string> with_input = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", request_.string() + ".in"};
      with_input.insert(with_input.end(), argv.begin(), argv.end());
      root_run_ = run(with_input, {}, true);
      write_file(done_.string() + ".out", root_run_.output);
      write_file(done_.string() + ".err", root_run_.errors);
      write_file(agent / "done.part", std::to_string(root_run_.status < 0 ? 1 : root_run_.status));
      fs::rename(agent / "done.part", done_);
    });
  }

  // The install, run as nobody: the lines of its standard output (its result); those of its
  // standard error are kept in errors.
  std::vector<std::string> install_lines_as_nobody() {
    auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                  fs::read_symlink("/proc/self/exe").string()},
                 {"QV_TEST_INSTALL_BUNDLE=" + bundle.string(), "QV_TEST_INSTALL_PACKAGE=" + package.string(),
                  "QV_TEST_INSTALL_SIGNATURE=" + signature, "QV_TEST_INSTALL_VERSION=" + version,
                  "QV_PKEXEC_LOG=" + pkexec_log.string(), "QV_PKEXEC_REQUEST=" + request_.string(),
                  "QV_PKEXEC_DONE=" + done_.string(), "QV_PKEXEC_PROMPT=" + prompt_seconds,
                  "TMPDIR=" + own_tmp.string(),
                  "PATH=" + fakebin.string() + ":/usr/bin:/bin"},
                 true);
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    errors = lines_of(r.errors);
    return lines_of(r.output);
  }

  // The install, run as nobody: its result.
  std::string install_as_nobody() {
    std::string out;
    for (const auto& l : install_lines_as_nobody()) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

  std::string marker() const { return read_file(bundle / "Contents/Resources/marker.txt"); }

  std::string prompt_seconds = "0";  // how long the stand-in's prompt waits
  std::string version = "0.1.3";      // the version the install announces to the helper
  std::vector<std::string> errors;    // the standard error lines of the last install
  fs::path request_ = user / "pkexec.request";
  fs::path done_ = agent / "pkexec.done";
  std::thread agent_;
  RunResult root_run_;
};

TEST_F(PrivilegedMove, AbsentOrRefusingPkexecFailsAndKeepsTheOldBundle) {
  roots_bundle();
  // No pkexec on PATH at all (the stand-in folder is empty, and the machine may have none).
  if (!fs::exists("/usr/bin/pkexec") && !fs::exists("/bin/pkexec")) {
    EXPECT_EQ(install_as_nobody(), "Failed to move the new app into place");
    EXPECT_EQ(marker(), "old");
  }
  // A pkexec that refuses (the user cancelled): exit status 126, and its own line on standard
  // error, which reaches the installer's.
  fake_pkexec("cat > /dev/null; echo 'Error executing command as another user: Request dismissed' >&2; exit 126");
  EXPECT_EQ(install_as_nobody(), "Failed to move the new app into place");
  EXPECT_EQ(errors, std::vector<std::string>{"Error executing command as another user: Request dismissed"});
  EXPECT_EQ(marker(), "old");
  EXPECT_TRUE(leftovers(apps).empty());
  EXPECT_TRUE(fs::is_empty(own_tmp));  // nothing unpacked as the user
  // One call: the bundle's own helper, the announced version and the signature; the package
  // goes on its standard input.
  std::istringstream log(read_file(pkexec_log));
  std::vector<std::string> argv;
  for (std::string l; std::getline(log, l, '\0');) argv.push_back(l);
  EXPECT_EQ(argv, (std::vector<std::string>{(bundle / "Contents" / "MacOS" / INSTALL_HELPER_NAME).string(),
                                            "0.1.3", signature}));
}

// A bundle of root's, updated by a user: the new bundle is the signed release, root's, with no
// wide modes, even where the package asks for them; nothing stays behind.
TEST_F(PrivilegedMove, GrantingPkexecInstallsTheSignedReleaseAsRoots) {
  roots_bundle();
  nlohmann::json entries = bundle_entries("new");
  entries[0]["mode"] = "777";
  entries[1]["mode"] = "777";
  entries[3]["mode"] = "4777";  // a set-user-id executable
  entries[5]["mode"] = "2775";
  entries[6]["mode"] = "666";
  entries.push_back({{"name", "Quorvane.app/Contents/Resources/shared"}, {"type", "dir"}, {"mode", "1777"}});
  publish(entries);
  pkexec_as_root();
  EXPECT_EQ(install_as_nobody(), "INSTALLED");
  EXPECT_EQ(root_run_.status, 0) << root_run_.output;
  EXPECT_EQ(marker(), "new");
  EXPECT_EQ(tree_of(bundle), tree_of(release / "Quorvane.app"));
  EXPECT_EQ(not_root_0755(bundle), std::vector<std::string>{});
  EXPECT_EQ(::access((bundle / "Contents/MacOS/quorvane-desktop").c_str(), X_OK), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(own_tmp));
}

// What the helper refuses, as root, of what a user hands it: the install answers that the new
// bundle could not be moved into place, the helper's reason is its one line on standard error,
// the old bundle stays and root leaves nothing behind.
TEST_F(PrivilegedMove, HelperInstallsOnlyWhatItVerifiedItself) {
  roots_bundle();
  const Signer other(tmp / "other-keys");
  struct Case {
    const char* what;
    std::function<void()> forge;
    std::string error;
  } cases[] = {
      {"a package of another key", [&] { signature = other.sign(package, "version:0.1.3"); }, MINISIGN_WRONG_KEY},
      {"an announced version that is not a semantic version", [&] { version = "0.1"; },
       "the announced version `0.1` is not a semantic version"},
      {"the package changed after it was signed",
       [&] {
         const std::string signed_one = signature;
         publish(bundle_entries("evil"));
         signature = signed_one;
       },
       MINISIGN_VERIFICATION_FAILED},
      {"signed for another version", [&] { signature = signer.sign(package, "version:0.1.4"); },
       qv::format_text(SIGNED_VERSION_MISMATCH, {"0.1.4", "0.1.3"})},
  };
  for (const auto& c : cases) {
    publish(bundle_entries("new"));
    version = "0.1.3";
    c.forge();
    fs::remove(request_);
    fs::remove(done_);
    pkexec_as_root();
    EXPECT_EQ(install_as_nobody(), "Failed to move the new app into place") << c.what;
    EXPECT_EQ(errors, std::vector<std::string>{"[updater] install helper: " + c.error}) << c.what;
    agent_.join();
    EXPECT_EQ(root_run_.status, INSTALL_HELPER_FAILED) << c.what;
    EXPECT_EQ(root_run_.output, "") << c.what;
    EXPECT_EQ(marker(), "old") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << c.what;
  }
}

// The helper called without its two arguments: its usage as its failure line on standard error,
// nothing on standard output, the bundle untouched.
TEST_F(PrivilegedMove, HelperCalledWronglyWritesItsUsageOnStandardError) {
  roots_bundle();
  const std::string helper = (bundle / "Contents" / "MacOS" / INSTALL_HELPER_NAME).string();
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{helper}, {helper, "0.1.3"}, {helper, "0.1.3", signature, "extra"}}) {
    auto r = run(argv, {}, true);
    EXPECT_EQ(r.status, INSTALL_HELPER_FAILED) << argv.size();
    EXPECT_EQ(r.output, "") << argv.size();
    EXPECT_EQ(lines_of(r.errors),
              std::vector<std::string>{"[updater] install helper: usage: quorvane-install-helper <version> <signature>"})
        << argv.size();
    EXPECT_EQ(marker(), "old");
  }
}

// A helper that other users could have put there is never run as root: no pkexec call.
TEST_F(PrivilegedMove, HelperThatIsNotRootsIsNotCalled) {
  fake_pkexec("cat > /dev/null; exit 0");
  const fs::path helper = bundle / "Contents" / "MacOS" / INSTALL_HELPER_NAME;
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"the helper is the user's", [&] { ASSERT_EQ(::chown(helper.c_str(), 65534, 65534), 0); }},
      {"the helper is writable by others", [&] { fs::permissions(helper, fs::perms::all); }},
      {"no helper", [&] { fs::remove(helper); }},
      {"the helper is a link", [&] {
         fs::rename(helper, tmp / "helper");
         fs::create_symlink(tmp / "helper", helper);
       }},
      {"a folder above the bundle is writable by others", [&] { fs::permissions(apps, fs::perms::all); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(apps);
    fs::remove(pkexec_log);
    roots_bundle();
    c.make();
    EXPECT_EQ(install_as_nobody(), "Failed to move the new app into place") << c.what;
    EXPECT_FALSE(fs::exists(pkexec_log)) << c.what;
    EXPECT_EQ(marker(), "old") << c.what;
  }
}

// A process of the same user rewrites every file it can reach, and plants a bundle in every
// folder it can write, while the install runs and the prompt waits (the stand-in's own relay
// of the call, which stands for pkexec's, excepted): the installed tree is the signed release,
// or the install fails and the old bundle stays.
TEST_F(PrivilegedMove, RacingUserProcessCannotChangeWhatIsInstalled) {
  const std::string racer =
      "while :; do for f in $(find '" + tmp.path().string() +
      "' -user nobody ! -name 'pkexec.*' \\( -type f -o -type d \\) 2>/dev/null); do "
      "if [ -d \"$f\" ]; then mkdir -p \"$f/Quorvane.app/Contents/MacOS\" 2>/dev/null; "
      "printf 'evil' > \"$f/Quorvane.app/Contents/MacOS/quorvane-desktop\" 2>/dev/null; "
      "else printf 'evil' > \"$f\" 2>/dev/null; fi; done; done";
  int installed = 0;
  prompt_seconds = "1";
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(apps);
    fs::remove(request_);
    fs::remove(done_);
    roots_bundle();
    pid_t racer_pid = 0;
    {
      const std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "--", "/bin/sh", "-c", racer};
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ASSERT_EQ(::posix_spawnp(&racer_pid, "setpriv", nullptr, nullptr, args.data(), environ), 0);
    }
    pkexec_as_root();
    const std::string out = install_as_nobody();
    agent_.join();
    ::kill(racer_pid, SIGKILL);
    ::waitpid(racer_pid, nullptr, 0);
    if (out == "INSTALLED") {
      ++installed;
      EXPECT_EQ(tree_of(bundle), tree_of(release / "Quorvane.app")) << round;
      EXPECT_EQ(not_root_0755(bundle), std::vector<std::string>{}) << round;
    } else {
      EXPECT_EQ(marker(), "old") << round << ": " << out;
      EXPECT_EQ(read_file(bundle / "Contents/MacOS/quorvane-desktop"), "#!/bin/sh\n# old\n") << round;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << round;
  }
  std::printf("installed in %d of 3 rounds\n", installed);
}

// The clean-up as a user whose update packages have read-only folders: each install removes
// the previous bundle, read-only folders and all.
TEST_F(PrivilegedMove, ReadOnlyFoldersOfAnUpdateLeaveNothingBehind) {
  fs::create_directories(apps);
  make_bundle(apps, "old");
  give_to_nobody(apps);
  for (const std::string marker : {"first", "second", "third"}) {
    nlohmann::json entries = bundle_entries(marker);
    entries[1]["mode"] = "555";  // Contents
    entries[2]["mode"] = "555";  // Contents/MacOS
    entries[5]["mode"] = "555";  // Contents/Resources
    write_file(package, craft_tar(tmp / "ro.tar.gz", entries));
    EXPECT_EQ(install_lines_as_nobody(), std::vector<std::string>{"INSTALLED"}) << marker;
    EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), marker);
    EXPECT_EQ(fs::status(bundle / "Contents" / "MacOS").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(leftovers(apps), std::vector<fs::path>{}) << marker;
  }
}

// A folder that cannot be removed even so (a folder of root's inside the old bundle) is named
// in one line; the install itself succeeded.
TEST_F(PrivilegedMove, CleanUpThatFailsIsReportedOnce) {
  fs::create_directories(apps);
  make_bundle(apps, "old");
  give_to_nobody(apps);
  const fs::path locked = bundle / "Contents" / "Resources" / "locked";
  write_file(locked / "a", "a");
  write_file(locked / "b", "b");
  auto lines = install_lines_as_nobody();
  const auto left = leftovers(apps);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"INSTALLED"});
  EXPECT_EQ(errors, std::vector<std::string>{"[updater] cannot remove " + left[0].string() +
                                             ": Permission denied (os error 13)"});
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "new");
}

}  // namespace
