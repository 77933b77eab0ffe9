// Installing an update package over a real bundle in a temporary folder: the replace, archives
// that try to leave their folder, packages without a bundle, the restore of the old bundle,
// the privileged move as an unprivileged user, and installs that never overlap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
const bool INSTALL_HELPER = [] {
  const char* bundle = std::getenv("QV_TEST_INSTALL_BUNDLE");
  const char* package = std::getenv("QV_TEST_INSTALL_PACKAGE");
  if (!bundle || !package) return false;
  const std::string bytes = read_file(package);
  auto r = install_bundle(bundle, bytes_of(bytes));
  std::printf("%s\n", r.ok() ? "INSTALLED" : r.error().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

// A .tar.gz made entry by entry (python's tarfile), for archives the tar tool would not write.
std::string craft_tar(const fs::path& out, const nlohmann::json& entries) {
  static const char* script = R"(
import io, json, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    for e in json.loads(sys.argv[2]):
        i = tarfile.TarInfo(e["name"])
        data = e.get("data", "").encode()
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

// Folders made beside the bundle for an install.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".Quorvane.app.update-")) out.push_back(e.path());
  return out;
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

// The new bundle vanishes after the old one was moved aside: the old one goes back and the
// reply is the I/O error.
TEST_F(Install, OldBundleIsRestoredWhenTheNewOneCannotMoveIn) {
  const std::string package = make_package(tmp.path(), "new");
  InstallHooks hooks;
  hooks.before_move_in = [&] {
    EXPECT_FALSE(fs::exists(bundle));
    for (const auto& folder : leftovers(apps))
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".app") fs::remove_all(e.path());
  };
  auto r = install_bundle(bundle, bytes_of(package), hooks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(marker(), "old");
  EXPECT_TRUE(leftovers(apps).empty());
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

  void fake_pkexec(const std::string& body) {
    write_file(fakebin / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QV_PKEXEC_LOG\"\n" + body + "\n");
    fs::permissions(fakebin / "pkexec", fs::perms::all);
  }

  // The install, run as nobody.
  std::string install_as_nobody() {
    auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                  fs::read_symlink("/proc/self/exe").string()},
                 {"QV_TEST_INSTALL_BUNDLE=" + bundle.string(), "QV_TEST_INSTALL_PACKAGE=" + package.string(),
                  "QV_PKEXEC_LOG=" + pkexec_log.string(), "TMPDIR=" + own_tmp.string(),
                  "PATH=" + fakebin.string() + ":/usr/bin:/bin"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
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
  for (std::string l; std::getline(log, l);) argv.push_back(l);
  ASSERT_EQ(argv.size(), 6u) << read_file(pkexec_log);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], "rm -rf -- \"$1\" && mv -- \"$2\" \"$1\"");
  EXPECT_EQ(argv[3], "sh");
  EXPECT_EQ(argv[4], bundle.string());
  EXPECT_TRUE(argv[5].starts_with((apps / ".Quorvane.app.update-").string())) << argv[5];
  EXPECT_TRUE(argv[5].ends_with("/Quorvane.app")) << argv[5];
}

TEST_F(PrivilegedMove, GrantingPkexecReplacesTheBundle) {
  // An empty root-owned bundle: nobody cannot move it, but its script can remove it.
  open_folder_with_root_bundle(true);
  fake_pkexec("exec \"$@\"");
  EXPECT_EQ(install_as_nobody(), "INSTALLED");
  EXPECT_EQ(read_file(bundle / "Contents/Resources/marker.txt"), "new");
  EXPECT_TRUE(leftovers(apps).empty());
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
