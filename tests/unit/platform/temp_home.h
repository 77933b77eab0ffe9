#pragma once
// A private home for a test program: HOME and the XDG folders point into a fresh folder under
// the test temp folder, set while the program's globals are made (before any test or toolkit
// reads them), and removed when the program ends. Facilities write desktop entries,
// mimeapps.list and their files there, the toolkit its settings, recent files and caches, never
// into the real user's folders; the session bus address points at nothing. Every unit test
// program has it (tests/unit/CMakeLists.txt); a program that CTest runs already has a home of
// its own from its launcher (tests/own_home), which it keeps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvtest {

inline std::filesystem::path make_test_home() {
  // Run by the launcher, or by a test program that made one: its home is this program's own.
  if (const char* own = std::getenv("QV_OWN_HOME"); own && *own && std::getenv("HOME")) return std::getenv("HOME");
  std::string pattern = (std::filesystem::path(::testing::TempDir()) / "qv_home_XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  std::filesystem::path home = pattern;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  const std::filesystem::path runtime = home / "runtime";
  if (mkdir(runtime.c_str(), 0700) != 0) std::abort();
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // No session bus: nothing in a test reaches the user's bus or has one started.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  // The programs this one starts keep this home.
  setenv("QV_OWN_HOME", home.c_str(), 1);
  // Removed when the program ends, also after only listing its tests; a forked child that ends
  // leaves it to the process that made it.
  static const pid_t owner = getpid();
  static const std::string made = pattern;
  std::atexit([] {
    std::error_code ignored;
    if (getpid() == owner) std::filesystem::remove_all(made, ignored);
  });
  return home;
}

inline const std::filesystem::path& test_home() {
  static const std::filesystem::path home = make_test_home();
  return home;
}

// Made while the program's globals are made.
inline const std::filesystem::path& made_test_home = test_home();

}  // namespace qvtest
