// What a page hands over is cut to size as text: download file names (a cut keeps the
// extension, never splits a character, and names nothing hidden or in another folder) and
// notification titles and bodies (valid UTF-8, cut at a character).
#include <gtest/gtest.h>

#include <string>

#include "platform/facilities/notifications.h"
#include "platform/gtk/downloads.h"

namespace {

using qv::platform::download_file_name;
using qv::platform::notification_text;

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DownloadFileName, Table) {
  struct Case {
    std::string suggested, saved;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "download"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"a\nb\x01" "c\x7f.txt", "abc.txt"},
      {"...hidden", "hidden"},
      {"name. . .", "name"},
      {".", "download"},
      // Too long: the stem is cut, the extension kept, 200 bytes in all.
      {repeat("A", 250) + ".desktop.txt", repeat("A", 196) + ".txt"},
      {repeat("\xC3\xA9", 150) + ".pdf", repeat("\xC3\xA9", 98) + ".pdf"},
      {repeat("\xE2\x82\xAC", 100) + ".tar", repeat("\xE2\x82\xAC", 65) + ".tar"},
      {repeat("B", 300), repeat("B", 200)},
      // An "extension" too long to be one is cut like the rest.
      {"x." + repeat("C", 300), "x." + repeat("C", 198)},
      // Leading dots go before the cut.
      {repeat(".", 3) + repeat("D", 300), repeat("D", 200)},
  };
  for (const auto& c : cases) {
    const std::string saved = download_file_name(c.suggested.c_str());
    EXPECT_EQ(saved, c.saved) << c.suggested;
    EXPECT_LE(saved.size(), 200u);
  }
  EXPECT_EQ(download_file_name(nullptr), "download");
  // Invalid UTF-8 is made valid.
  const std::string mended = download_file_name("caf\xE9.txt");
  EXPECT_TRUE(g_utf8_validate(mended.c_str(), -1, nullptr)) << mended;
  EXPECT_EQ(mended.substr(mended.size() - 4), ".txt");
}

TEST(NotificationText, CutAtCharacterAndValid) {
  EXPECT_EQ(notification_text("short & <b>plain</b>", 4096), "short & <b>plain</b>");
  EXPECT_EQ(notification_text(repeat("x", 5000), 4096), repeat("x", 4096));
  // Byte 4097 is the middle of the 2049th two-byte character: cut before it.
  EXPECT_EQ(notification_text(repeat("\xC3\xA9", 3000), 4097), repeat("\xC3\xA9", 2048));
  EXPECT_EQ(notification_text(repeat("\xF0\x9F\x99\x82", 1100), 4095), repeat("\xF0\x9F\x99\x82", 1023));
  const std::string mended = notification_text("a\xFF" "b", 4096);
  EXPECT_TRUE(g_utf8_validate(mended.c_str(), -1, nullptr));
  EXPECT_EQ(mended.front(), 'a');
  EXPECT_EQ(mended.back(), 'b');
}

}  // namespace
