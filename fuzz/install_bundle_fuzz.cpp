// Installing an update package: install_bundle on any bytes (read as the package, which may be
// a plain tar archive as well as a gzip-compressed one) over a real bundle in a fixture folder
// changes nothing outside the bundle: no file, folder or link elsewhere in the fixture is made,
// changed or removed (those reached through the links that the old bundle, its folder and the
// package itself hold included), and no temporary folder is left beside the bundle. A refused
// package leaves the old bundle exactly as it was; an installed one is a complete bundle.
//
// The fixture, made anew for every input under a fixed folder so that the seeds can name its
// paths: apps/Quorvane.app (Info.plist naming quorvane-desktop, the executable, a link to the
// folder outside/ and a relative link to outside/victim), apps/peer (a link to outside/) and
// outside/ with a file, a folder and a file inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>

#include "fuzz.h"
#include "platform/facilities/updater_bundle.h"

namespace {

namespace fs = std::filesystem;
namespace up = qv::platform::updater;

const fs::path FIXTURE = "/tmp/qv-fuzz-install";
const fs::path APPS = FIXTURE / "apps";
const fs::path BUNDLE = APPS / "Quorvane.app";
const fs::path OUTSIDE = FIXTURE / "outside";

std::string info_plist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" +
         executable + "</string>\n</dict>\n</plist>\n";
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void make_fixture() {
  std::error_code ec;
  fs::remove_all(FIXTURE, ec);
  fs::create_directories(BUNDLE / "Contents" / "MacOS");
  fs::create_directories(BUNDLE / "Contents" / "Resources");
  fs::create_directories(OUTSIDE / "dir");
  write(BUNDLE / "Contents" / "Info.plist", info_plist("quorvane-desktop"));
  write(BUNDLE / "Contents" / "MacOS" / "quorvane-desktop", "#!/bin/sh\necho old\n");
  fs::permissions(BUNDLE / "Contents" / "MacOS" / "quorvane-desktop", fs::perms(0755));
  fs::create_symlink(OUTSIDE, BUNDLE / "Contents" / "Resources" / "outside");
  fs::create_symlink("../../../../outside/victim", BUNDLE / "Contents" / "Resources" / "victim-link");
  fs::create_symlink("../outside", APPS / "peer");
  write(OUTSIDE / "victim", "precious\n");
  write(OUTSIDE / "dir" / "inner", "also precious\n");
  fs::permissions(OUTSIDE / "victim", fs::perms(0644));
}

// Everything under a folder, links not followed: for each path its kind, mode, owner, size,
// content or link target, and (except for the folders named in `no_time`) its modification time.
using Snapshot = std::map<std::string, std::string>;

void snapshot_into(const fs::path& folder, const std::vector<fs::path>& skip, const std::vector<fs::path>& no_time,
                   Snapshot& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_nlink);
    if (std::find(no_time.begin(), no_time.end(), p) == no_time.end())
      what += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(p, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      what += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[p.string()] = what;
  }
}

// What lies outside the bundle (the folders that the install makes and removes beside it
// change their parent's time, so that one is left out).
Snapshot outside_bundle() {
  Snapshot out;
  snapshot_into(FIXTURE, {BUNDLE}, {APPS}, out);
  return out;
}

Snapshot bundle_itself() {
  Snapshot out;
  snapshot_into(BUNDLE, {}, {}, out);
  return out;
}

std::string differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      out += "\n  removed " + path;
    } else if (it->second != what) {
      out += "\n  changed " + path + ": " + qv::fuzz::quoted(what) + " -> " + qv::fuzz::quoted(it->second);
    }
  }
  for (const auto& [path, what] : after)
    if (!before.contains(path)) out += "\n  made " + path + ": " + qv::fuzz::quoted(what);
  return out;
}

// A ustar archive, entry by entry.
struct Entry {
  std::string name;
  char type;  // '0' file, '1' hard link, '2' symbolic link, '5' folder
  std::string data;
  std::string link;
  unsigned mode = 0755;
};

void octal(char* field, std::size_t width, unsigned long long value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

std::string tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    octal(h + 100, 8, e.mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, e.data.size());
    octal(h + 136, 12, 1700000000);
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (const unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::vector<Entry> bundle_entries(const std::string& name = "New.app") {
  return {{name, '5', "", ""},
          {name + "/Contents", '5', "", ""},
          {name + "/Contents/MacOS", '5', "", ""},
          {name + "/Contents/Info.plist", '0', info_plist("quorvane-desktop"), "", 0644},
          {name + "/Contents/MacOS/quorvane-desktop", '0', "#!/bin/sh\necho new\n", ""}};
}

std::vector<Entry> with(std::vector<Entry> entries, const std::vector<Entry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  const std::string victim = (OUTSIDE / "victim").string();
  const std::string outside = OUTSIDE.string();
  const std::vector<std::vector<Entry>> archives = {
      bundle_entries(),
      bundle_entries("Quorvane.app"),
      with(bundle_entries(), {{"New.app/Contents/Resources", '5', "", ""},
                              {"New.app/Contents/Resources/out", '2', "", outside},
                              {"New.app/Contents/Resources/out/victim", '0', "overwritten\n", ""}}),
      with(bundle_entries(), {{"l", '2', "", "../../outside"}, {"l/victim", '0', "overwritten\n", ""}}),
      with(bundle_entries(), {{"h", '1', "", victim}, {"h", '0', "overwritten\n", ""}}),
      with(bundle_entries(), {{"h", '1', "overwritten\n", victim}}),
      with(bundle_entries(), {{"h", '1', "overwritten\n", "../../outside/victim"}}),
      with(bundle_entries(), {{"s", '2', "", victim}, {"h", '1', "overwritten\n", "s"}}),
      with(bundle_entries(), {{"s", '2', "", victim}, {"s", '0', "overwritten\n", ""}}),
      with(bundle_entries(), {{"../escape", '0', "x", ""}, {outside + "/abs", '0', "x", ""}}),
      with(bundle_entries(), {{"New.app/Contents/Resources", '2', "", outside},
                              {"New.app/Contents/Resources/dir/inner", '0', "overwritten\n", ""}}),
      with({{"New.app", '2', "", outside}}, bundle_entries()),
      with(bundle_entries(), {{"New.app/Contents/Info.plist", '2', "", victim}}),
      with(bundle_entries(), {{"New.app/Contents/MacOS/quorvane-desktop", '2', "", victim}}),
      with(bundle_entries(), bundle_entries("Other.app")),
      with(bundle_entries(), {{"New.app/Contents/MacOS/quorvane-desktop", '1', "", "New.app/Contents/Info.plist"}}),
      with(bundle_entries(), {{"d", '5', "", ""}, {"d", '2', "", outside}, {"d/victim", '0', "overwritten\n", ""}}),
      {{"New.app", '0', "not a folder", ""}},
      {},
  };
  std::vector<std::string> out;
  for (const auto& a : archives) out.push_back(tar(a));
  out.push_back("not an archive");
  out.push_back("\x1f\x8b\x08\x00garbage");
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  make_fixture();
  const Snapshot outside_before = outside_bundle();
  const Snapshot bundle_before = bundle_itself();

  const auto result = up::install_bundle(BUNDLE, std::span<const std::uint8_t>(data, size));

  const std::string input = qv::fuzz::quoted(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string outside_changes = differences(outside_before, outside_bundle());
  if (!outside_changes.empty())
    qv::fuzz::fail("the install changed something outside the bundle",
                   (result.ok() ? std::string("installed") : "refused: " + result.error()) + outside_changes +
                       "\nfor " + input);
  if (!result.ok()) {
    const std::string bundle_changes = differences(bundle_before, bundle_itself());
    if (!bundle_changes.empty())
      qv::fuzz::fail("a refused package changed the old bundle", result.error() + bundle_changes + "\nfor " + input);
    return 0;
  }
  const auto executable = up::read_bundle_executable(BUNDLE);
  struct stat st {};
  if (!executable || ::lstat((BUNDLE / "Contents" / "MacOS" / *executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::lstat(BUNDLE.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    qv::fuzz::fail("an installed bundle that is not complete", input);
  return 0;
}
