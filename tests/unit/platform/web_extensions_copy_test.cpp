// The running version's copy of its web extensions, in real folders: what is copied, the
// copies of processes that ended, folders that are not this user's own, and the copy's life
// from the first web view to the application's leaving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/web_extensions_copy.h"
#include "updater_fixtures.h"

namespace {

using namespace uptest;
using qv::platform::copy_web_extensions;

std::string own_copy_name() { return "web-extensions-" + std::to_string(::getpid()); }

// The pid of a process that has ended.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class ExtensionCopy : public ::testing::Test {
 protected:
  TempFolder tmp;
  fs::path bundle_folder = tmp / "Quorvane.app" / "Contents" / "Resources" / "web-extensions";
  fs::path root = tmp / "runtime" / "app.quorvane.desktop";
  void SetUp() override {
    write_file(bundle_folder / "libqv_web_extension.so", "version 1");
    fs::create_directories(bundle_folder / "not-a-module-folder");
    fs::create_directories(root.parent_path());
  }
};

// The files of the folder, in a folder of this process's own that only this user can enter;
// a later install over the bundle's folder leaves the copy as it was.
TEST_F(ExtensionCopy, CopiesTheFilesIntoAFolderOfThisProcess) {
  auto copy = copy_web_extensions(bundle_folder, root);
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, root / own_copy_name());
  EXPECT_EQ(read_file(*copy / "libqv_web_extension.so"), "version 1");
  EXPECT_FALSE(fs::exists(*copy / "not-a-module-folder"));
  for (const fs::path& p : {root, *copy}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  write_file(bundle_folder / "libqv_web_extension.so", "version 2");
  EXPECT_EQ(read_file(*copy / "libqv_web_extension.so"), "version 1");
}

// Copies of processes that ended go; those of running processes, a stale one carrying this
// process's own pid and anything else in the folder are judged as they are.
TEST_F(ExtensionCopy, CopiesOfEndedProcessesAreRemoved) {
  fs::create_directories(root);
  const std::string ended = "web-extensions-" + std::to_string(ended_pid());
  const std::string running = "web-extensions-" + std::to_string(::getppid());
  for (const auto& name : {ended, running, own_copy_name(), std::string("web-extensions-x1"),
                           std::string("other")})
    write_file(root / name / "libqv_web_extension.so", "old " + name);
  // A read-only copy goes all the same.
  ASSERT_EQ(::chmod((root / ended).c_str(), 0500), 0);
  auto copy = copy_web_extensions(bundle_folder, root);
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_FALSE(fs::exists(root / ended));
  EXPECT_TRUE(fs::exists(root / running));
  EXPECT_TRUE(fs::exists(root / "web-extensions-x1"));
  EXPECT_TRUE(fs::exists(root / "other"));
  EXPECT_EQ(read_file(*copy / "libqv_web_extension.so"), "version 1");
}

// A folder that others could write, or a link in its place, is not used; a copy that cannot
// be made leaves nothing behind.
TEST_F(ExtensionCopy, RefusedFoldersAndFailedCopies) {
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    fs::path from;
  } cases[] = {
      {"group-writable folder",
       [&] {
         fs::create_directories(root);
         fs::permissions(root, fs::perms::owner_all | fs::perms::group_all);
       },
       bundle_folder},
      {"a link in its place", [&] { fs::create_directory_symlink(elsewhere, root); }, bundle_folder},
      {"a folder of another user",
       [&] {
         fs::create_directories(root);
         ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
       },
       bundle_folder},
      {"no extension folder", [&] { fs::create_directories(root); }, tmp / "missing"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    c.prepare();
    auto copy = copy_web_extensions(c.from, root);
    EXPECT_FALSE(copy.ok()) << c.what;
    EXPECT_FALSE(fs::exists(root / own_copy_name())) << c.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
  }
}

// A removed copy takes its folder with it when it was the last thing there; another running
// instance's copy, or anything else, keeps the folder.
TEST_F(ExtensionCopy, RemovingTheCopyRemovesItsFolderWhenNothingElseIsThere) {
  const std::string running = "web-extensions-" + std::to_string(::getppid());
  struct Case {
    const char* what;
    std::vector<std::string> beside;
  } cases[] = {{"alone", {}}, {"beside a running instance's copy", {running}}, {"beside another file", {"other"}}};
  for (const auto& c : cases) {
    fs::remove_all(root);
    for (const auto& name : c.beside) write_file(root / name / "libqv_web_extension.so", "kept");
    auto copy = copy_web_extensions(bundle_folder, root);
    ASSERT_TRUE(copy.ok()) << c.what << ": " << copy.error();
    ASSERT_TRUE(qv::platform::remove_web_extensions_copy(*copy).ok()) << c.what;
    EXPECT_FALSE(fs::exists(*copy)) << c.what;
    EXPECT_EQ(fs::exists(root), !c.beside.empty()) << c.what;
    for (const auto& name : c.beside) EXPECT_EQ(read_file(root / name / "libqv_web_extension.so"), "kept") << c.what;
  }
}

// The copy as the window shell and the updater facility use it: none until the facility turns
// it on; made by the first web view and given to every later one; gone at the leaving, with the
// application's folder in the runtime folder.
TEST_F(ExtensionCopy, FromTheFirstWebViewToTheLeaving) {
  const fs::path runtime = tmp / "runtime";
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  const std::string folder = bundle_folder.string();
  qv::platform::keep_running_web_extensions("bad/identifier");
  EXPECT_EQ(qv::platform::web_extensions_to_load(folder), folder);
  EXPECT_FALSE(fs::exists(runtime / "bad"));

  qv::platform::keep_running_web_extensions("test.quorvane.extensions");
  const fs::path copy = runtime / "test.quorvane.extensions" / own_copy_name();
  EXPECT_EQ(qv::platform::web_extensions_to_load(folder), copy.string());
  write_file(bundle_folder / "libqv_web_extension.so", "version 2");
  EXPECT_EQ(qv::platform::web_extensions_to_load(folder), copy.string());
  EXPECT_EQ(read_file(copy / "libqv_web_extension.so"), "version 1");

  qv::platform::drop_running_web_extensions();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  EXPECT_TRUE(fs::is_directory(runtime));
  EXPECT_EQ(qv::platform::web_extensions_to_load(folder), folder);
}

}  // namespace
