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
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/facilities/updater_bundle.h"
#include "updater_fixtures.h"

namespace {

using namespace uptest;
using namespace qv::platform::updater;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Started as the unprivileged installer of the permission tests (see PrivilegedMove), this
// program installs and exits before any test runs.
// With QV_TEST_STOP_AT it kills itself after that step of the install (see InterruptedInstall);
// with QV_TEST_NO_EXCHANGE set, it swaps as on a file system without the exchanging rename.
const bool INSTALL_HELPER = [] {
  const char* bundle = std::getenv("QV_TEST_INSTALL_BUNDLE");
  const char* package = std::getenv("QV_TEST_INSTALL_PACKAGE");
  if (!bundle || !package) return false;
  const std::string bytes = read_file(package);
  InstallHooks hooks;
  const char* no_exchange = std::getenv("QV_TEST_NO_EXCHANGE");
  hooks.no_exchange = no_exchange && *no_exchange;
  if (const char* stop = std::getenv("QV_TEST_STOP_AT")) {
    const std::string stop_at = stop;
    hooks.at_step = [stop_at](InstallStep s) {
      const char* name = s == InstallStep::unpacked ? "unpacked" : s == InstallStep::moved_aside ? "moved_aside" : "swapped";
      if (stop_at == name) ::kill(::getpid(), SIGKILL);
    };
  }
  auto r = install_bundle(bundle, bytes_of(bytes), hooks);
  std::printf("%s\n", r.ok() ? "INSTALLED" : r.error().c_str());
  std::fflush(stdout);
  std::_Exit(0);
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

// The privileged replace exactly as pkexec runs it, here as root.
RunResult run_privileged_replace(const fs::path& bundle, const fs::path& unpacked) {
  return run({"/bin/sh", "-c", PRIVILEGED_REPLACE_SCRIPT, "sh", bundle.string(), unpacked.string()});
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

// The install as an unprivileged user whose move is refused: one pkexec call, absent,
// refusing or granting (a stand-in first on PATH).
class PrivilegedMove : public ::testing::Test {
 protected:
  TempFolder tmp;
  fs::path apps = tmp / "apps";
  fs::path fakebin = tmp / "bin";
  fs::path own_tmp = tmp / "tmpdir";
  fs::path pkexec_log = tmp / "pkexec.log";
  fs::path package = tmp / "package.tar.gz";
  fs::path bundle = apps / "Quorvane.app";

  void SetUp() override {
    fs::permissions(tmp.path(), fs::perms::all);  // mkdtemp made it 0700
    fs::create_directories(fakebin);
    fs::create_directories(own_tmp);
    fs::permissions(own_tmp, fs::perms::all);
    TempFolder work;
    write_file(package, make_package(work.path(), "new"));
    fs::permissions(package, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  void TearDown() override {
    if (agent_.joinable()) agent_.join();
  }

  void fake_pkexec(const std::string& body) {
    write_file(fakebin / "pkexec", "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$QV_PKEXEC_LOG\"\n" + body + "\n");
    fs::permissions(fakebin / "pkexec", fs::perms::all);
  }

  // A pkexec that grants the call: it hands its arguments to a thread of this test, which runs
  // them as root (as the real one does once the user authenticated) and gives back the status.
  void pkexec_as_root() {
    fake_pkexec(
        "printf '%s\\0' \"$@\" > \"$QV_PKEXEC_REQUEST.part\" && mv \"$QV_PKEXEC_REQUEST.part\" \"$QV_PKEXEC_REQUEST\"\n"
        "while [ ! -e \"$QV_PKEXEC_DONE\" ]; do sleep 0.05; done\n"
        "exit \"$(cat \"$QV_PKEXEC_DONE\")\"");
    agent_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
      root_run_ = run(argv);
      write_file(tmp / "done.part", std::to_string(root_run_.status < 0 ? 1 : root_run_.status));
      fs::rename(tmp / "done.part", done_);
    });
  }

  // The install, run as nobody; its output lines.
  std::vector<std::string> install_lines_as_nobody() {
    auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                  fs::read_symlink("/proc/self/exe").string()},
                 {"QV_TEST_INSTALL_BUNDLE=" + bundle.string(), "QV_TEST_INSTALL_PACKAGE=" + package.string(),
                  "QV_PKEXEC_LOG=" + pkexec_log.string(), "QV_PKEXEC_REQUEST=" + request_.string(),
                  "QV_PKEXEC_DONE=" + done_.string(), "TMPDIR=" + own_tmp.string(),
                  "PATH=" + fakebin.string() + ":/usr/bin:/bin"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The install, run as nobody: its output.
  std::string install_as_nobody() {
    std::string out;
    for (const auto& l : install_lines_as_nobody()) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

  // apps writable by nobody; the bundle root's, so that nobody cannot move it.
  void open_folder_with_root_bundle(bool empty_bundle) {
    fs::create_directories(apps);
    fs::permissions(apps, fs::perms::all);
    if (empty_bundle) {
      fs::create_directories(bundle);
    } else {
      make_bundle(apps, "old");
    }
  }

  fs::path request_ = tmp / "pkexec.request";
  fs::path done_ = tmp / "pkexec.done";
  std::thread agent_;
  RunResult root_run_;
};

TEST_F(PrivilegedMove, AbsentOrRefusingPkexecFailsAndKeepsTheOldBundle) {
  open_folder_with_root_bundle(false);
  // No pkexec on PATH at all (the stand-in folder is empty, and the machine may have none).
  if (!fs::exists("/usr/bin/pkexec") && !fs::exists("/bin/pkexec")) {
    EXPECT_EQ(install_as_nobody(), "Failed to move the new app into place");
    EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "old");
    EXPECT_TRUE(leftovers(apps).empty());
  }
  // A pkexec that refuses (the user cancelled): exit status 126.
  fake_pkexec("exit 126");
  EXPECT_EQ(install_as_nobody(), "Failed to move the new app into place");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "old");
  EXPECT_TRUE(leftovers(apps).empty());
  // One call; the paths are positional parameters of a fixed script.
  std::istringstream log(read_file(pkexec_log));
  std::vector<std::string> argv;
  for (std::string l; std::getline(log, l, '\0');) argv.push_back(l);
  ASSERT_EQ(argv.size(), 6u) << read_file(pkexec_log);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], PRIVILEGED_REPLACE_SCRIPT);
  EXPECT_EQ(argv[3], "sh");
  EXPECT_EQ(argv[4], bundle.string());
  EXPECT_TRUE(argv[5].starts_with((apps / ".Quorvane.app.update-").string())) << argv[5];
  EXPECT_TRUE(argv[5].ends_with("/Quorvane.app")) << argv[5];
}

TEST_F(PrivilegedMove, GrantingPkexecReplacesTheBundle) {
  // An empty root-owned bundle: nobody cannot move it, but its script can remove it.
  open_folder_with_root_bundle(true);
  pkexec_as_root();
  EXPECT_EQ(install_as_nobody(), "INSTALLED");
  EXPECT_EQ(root_run_.status, 0) << root_run_.output;
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "new");
  EXPECT_EQ(not_root_0755(bundle), std::vector<std::string>{});
  EXPECT_TRUE(leftovers(apps).empty());
}

// A bundle in a root-owned folder, updated by a user: the new bundle is root's, as the old one
// was, so that the user cannot rewrite a program that other users run; nothing stays behind.
TEST_F(PrivilegedMove, RootOwnedFolderKeepsARootOwnedBundle) {
  make_bundle(apps, "old");  // apps stays root's 0755
  pkexec_as_root();
  EXPECT_EQ(install_as_nobody(), "INSTALLED");
  EXPECT_EQ(root_run_.status, 0) << root_run_.output;
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "new");
  EXPECT_EQ(not_root_0755(bundle), std::vector<std::string>{});
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(own_tmp));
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
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[updater] cannot remove " + left[0].string() + ": Permission denied (os error 13)",
                       "INSTALLED"}));
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "new");
}

// The privileged script itself, run as root on an unpacked tree that another user owns.
class PrivilegedScript : public ::testing::Test {
 protected:
  TempFolder tmp;
  fs::path apps = tmp / "apps";
  fs::path unpack = tmp / "unpack";
  fs::path bundle = apps / "Quorvane.app";
  fs::path unpacked = unpack / "Quorvane.app";
  void SetUp() override { fs::create_directories(unpack); }
  std::string marker() const { return read_file(bundle / "Contents/Resources/marker.txt"); }
};

TEST_F(PrivilegedScript, TreeOfAnotherUserBecomesRootsWithNoWideModes) {
  make_bundle(apps, "old");
  make_bundle(unpack, "new");
  const fs::path outside = tmp / "outside.txt";
  write_file(outside, "the user's own file");
  fs::create_directories(unpacked / "Contents" / "Resources" / "shared");
  fs::create_symlink(outside, unpacked / "Contents" / "Resources" / "link");
  give_to_nobody(unpack);
  ASSERT_EQ(::lchown(outside.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
  // Modes a user could leave: everything writable, a set-user-id executable, a set-group-id
  // folder, a sticky one.
  const struct {
    const char* path;
    mode_t mode;
  } modes[] = {{"", 0777},
               {"Contents", 0777},
               {"Contents/MacOS", 0777},
               {"Contents/MacOS/quorvane-desktop", 04777},
               {"Contents/Info.plist", 0666},
               {"Contents/Resources", 02775},
               {"Contents/Resources/shared", 01777},
               {"Contents/Resources/marker.txt", 0664}};
  for (const auto& m : modes) ASSERT_EQ(::chmod((unpacked / m.path).c_str(), m.mode), 0) << m.path;

  auto r = run_privileged_replace(bundle, unpacked);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(marker(), "new");
  EXPECT_EQ(not_root_0755(bundle), std::vector<std::string>{});
  // Only the tree was changed: the link's target keeps its owner and mode.
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(::access((bundle / "Contents/MacOS/quorvane-desktop").c_str(), X_OK), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(unpacked));
}

// What the script refuses or cannot do: the old bundle is back where it was, untouched.
TEST_F(PrivilegedScript, FailuresPutTheOldBundleBack) {
  const fs::path elsewhere = tmp / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make_new;
  } cases[] = {
      {"no new tree", [] {}},
      {"a link to a folder in place of the tree",
       [&] {
         make_bundle(elsewhere, "linked");
         fs::create_directory_symlink(elsewhere / "Quorvane.app", unpacked);
       }},
      {"a file in place of the tree", [&] { write_file(unpacked, "not a folder"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(apps);
    fs::remove_all(elsewhere);
    fs::remove_all(unpack);
    fs::create_directories(unpack);
    make_bundle(apps, "old");
    c.make_new();
    auto r = run_privileged_replace(bundle, unpacked);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_FALSE(fs::is_symlink(bundle)) << c.what;
    EXPECT_EQ(marker(), "old") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << c.what;
  }
}

// The unpacked tree on another file system than the bundle, as the system's temporary folder
// often is: the move is a copy. A copy that fits arrives as root's; one that runs out of room
// leaves the old bundle in place and no part of the new one.
TEST_F(PrivilegedScript, CopyAcrossFileSystems) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare (the updater tests run as root)";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  fs::create_directories(apps);
  ASSERT_EQ(::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  struct Case {
    const char* what;
    size_t extra_bytes;
    bool fits;
  } cases[] = {{"fits", 1000, true}, {"does not fit", 4u << 20, false}};
  for (const auto& c : cases) {
    fs::remove_all(bundle);
    fs::remove_all(unpacked);
    make_bundle(apps, "old");
    make_bundle(unpack, "new");
    write_file(unpacked / "Contents" / "Resources" / "data.bin", std::string(c.extra_bytes, 'd'));
    give_to_nobody(unpacked);
    auto r = run_privileged_replace(bundle, unpacked);
    EXPECT_EQ(r.status == 0, c.fits) << c.what << ": " << r.output;
    EXPECT_EQ(marker(), c.fits ? "new" : "old") << c.what;
    if (c.fits) {
      EXPECT_EQ(not_root_0755(bundle), std::vector<std::string>{}) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(bundle / "Contents" / "Resources" / "data.bin")) << c.what;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1) << c.what;
  }
  EXPECT_EQ(::umount2(apps.c_str(), MNT_DETACH), 0);
}

TEST_F(PrivilegedMove, ClosedFolderGoesStraightToPkexec) {
  make_bundle(apps, "old");  // apps stays root's 0755: nobody cannot even make a folder there
  fake_pkexec("exit 1");
  EXPECT_EQ(install_as_nobody(), "Failed to move the new app into place");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "old");
  ASSERT_TRUE(fs::exists(pkexec_log));
  EXPECT_TRUE(fs::is_empty(own_tmp));  // the unpack folder there is gone too
}

}  // namespace
