// The committed icons are what scripts/make-icons draws, in the five files the bundle lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_output.h"
#include "config/embedded_context.h"

namespace qv::config {
namespace {

using test_support::command_output;

// Dumps the image as raw 8-bit RGBA bytes through ImageMagick's convert. Errors are discarded, so
// an unreadable file gives an empty string and not a failure here.
std::string pixels(const std::string& file) { return command_output("convert '" + file + "' -depth 8 rgba:- 2>/dev/null"); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Reads the four bytes at `at` as a big-endian number; `at + 4` must not pass the end. Each byte
// goes through unsigned char so values of 0x80 and up do not sign-extend. Example: bytes 00 00 01
// 00 give 256.
std::uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The entries of an Apple icon container, each written out as its own file for reading back:
// "<type>:<pixels of the PNG>" per entry.
std::vector<std::string> icns_images(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  std::string data = read_file(path);
  std::vector<std::string> out;
  // The container must start with "icns" and declare a total length equal to the file's size;
  // otherwise no entries are returned.
  if (data.size() < 8 || data.compare(0, 4, "icns") != 0 || be32(data, 4) != data.size()) return out;
  // Each entry is a 4-byte type, then a 4-byte length that counts those 8 header bytes, then the
  // image. The loop stops once fewer than 8 bytes are left.
  for (size_t at = 8; at + 8 <= data.size();) {
    std::uint32_t length = be32(data, at + 4);
    // A length under 8 would not move `at` past the header. An overrun is also rejected, with an
    // empty list rather than a partial one, so the count assertion fails.
    if (length < 8 || at + length > data.size()) return {};
    std::filesystem::path png = scratch / ("entry-" + std::to_string(out.size()) + ".png");
    std::ofstream(png, std::ios::binary) << data.substr(at + 8, length - 8);
    // For example, a 128x128 "ic07" entry gives 5 + 128*128*4 = 65541 characters.
    out.push_back(data.substr(at, 4) + ":" + pixels(png.string()));
    at += length;
  }
  return out;
}

TEST(Icons, CommittedFilesAreTheScriptsDrawing) {
  namespace fs = std::filesystem;
  const std::string source = QV_SOURCE_DIR;
  // A folder of this run's own: two test runs at once must not share it.
  fs::path fresh = fs::path(::testing::TempDir()) / ("qv-icons-" + std::to_string(::getpid()));
  fs::remove_all(fresh);
  // The script writes every icon into `fresh`, and it must exit with status 0 before anything is
  // compared.
  ASSERT_EQ(std::system(("python3 '" + source + "/scripts/make-icons' '" + fresh.string() + "' >/dev/null").c_str()), 0);
  for (std::string_view path : BUNDLE_ICON_PATHS) {
    // Drops the first folder, for example "icons/icon.ico" becomes "icon.ico", which is where the
    // script's copy sits inside `fresh`.
    std::string name(path.substr(path.find('/') + 1));
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(source + "/" + std::string(path)));
    if (name.ends_with(".icns")) {
      auto committed = icns_images(source + "/" + std::string(path), fresh);
      ASSERT_EQ(committed.size(), 3u);
      EXPECT_EQ(committed[0].substr(0, 5), "ic07:");
      EXPECT_EQ(committed[0].size(), 5u + 128 * 128 * 4);
      EXPECT_EQ(committed[2].size(), 5u + 512 * 512 * 4);
      // Entries are compared by type and decoded pixels, not raw bytes, so different PNG
      // compression of the same drawing still matches.
      EXPECT_EQ(committed, icns_images(fresh / name, fresh));
      continue;
    }
    std::string committed = pixels(source + "/" + std::string(path));
    EXPECT_FALSE(committed.empty());
    EXPECT_EQ(committed, pixels((fresh / name).string()));
  }
  // identify prints one size per frame, so this checks the frames and their order in the committed
  // .ico.
  EXPECT_EQ(command_output("identify -format '%wx%h ' '" + source + "/icons/icon.ico'"), "16x16 24x24 32x32 48x48 64x64 256x256 ");
  EXPECT_EQ(command_output("identify -format '%wx%h\n' '" + source + "/icons/128x128@2x.png'"), "256x256\n");
  fs::remove_all(fresh);
}

}  // namespace
}  // namespace qv::config
