// Images from page bytes: which formats are decoded and by which decoder, sizes refused before
// any pixels exist, decoding before the command runs (in order, and not for a document that
// went meanwhile), and the document's budget over every object that keeps pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "platform/page_image.h"
#include "platform/resources.h"
#include "temp_home.h"

namespace qv::platform::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void put16le(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8);
}
void put32le(Bytes& b, std::size_t at, std::uint32_t v) { put16le(b, at, v), put16le(b, at + 2, v >> 16); }
void put16be(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v >> 8), b[at + 1] = std::uint8_t(v);
}
void put32be(Bytes& b, std::size_t at, std::uint32_t v) { put16be(b, at, v >> 16), put16be(b, at + 2, v); }

// A PNG's IHDR with another size, its checksum made again (a decoder checks it).
void set_png_size(Bytes& png, std::uint32_t width, std::uint32_t height) {
  put32be(png, 16, width), put32be(png, 20, height);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32be(png, 29, crc ^ 0xFFFFFFFFu);
}

// A picture of w x h in one colour, encoded by gdk-pixbuf as type ("png", "jpeg", "bmp", ...).
Bytes encoded(const char* type, int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, 0x336699ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &length, type, nullptr, nullptr)) << type;
  Bytes out(buffer, buffer + length);
  g_free(buffer);
  g_object_unref(p);
  return out;
}

// One white pixel as a GIF.
Bytes gif_1x1() {
  return bytes_of(std::string_view("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00"
                                   "\x01\x00\x00\x02\x02\x44\x01\x00;",
                                   35));
}

// An uncompressed true-colour TGA of one pixel, with or without the format's footer.
Bytes tga(bool footer) {
  std::string b("\0\0\2\0\0\0\0\0\0\0\0\0\1\0\1\0\x18\0" "\0\0\xff", 21);
  if (footer) b += std::string(8, '\0') + std::string("TRUEVISION-XFILE.\0", 18);
  return bytes_of(b);
}

std::string refused(const char* format) { return format_text(IMAGE_FORMAT_REFUSED, {format}); }
std::string unknown() { return format_text(IMAGE_NOT_DECODED, {IMAGE_FORMAT_UNKNOWN}); }

bool webp_installed() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("webp", nullptr);
  if (!loader) return false;
  gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return true;
}

TEST(PageImageFormats, TakenOnesDecodeAndOthersReachNoDecoder) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: decodes to width x height
    std::uint32_t width = 0, height = 0;
  } cases[] = {
      {"png", encoded("png", 5, 3), "", 5, 3},
      {"jpeg", encoded("jpeg", 6, 4), "", 6, 4},
      {"bmp", encoded("bmp", 7, 2), "", 7, 2},
      {"ico", encoded("ico", 16, 16), "", 16, 16},
      {"gif", gif_1x1(), "", 1, 1},
      // gdk-pixbuf reads each of these when handed them; here none is.
      {"tiff", encoded("tiff", 4, 4), refused("TIFF")},
      {"svg", bytes_of("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>"), refused("SVG")},
      {"svg after a prolog, a mark and white space",
       bytes_of("\xEF\xBB\xBF \n<?xml version='1.0'?>\n<!-- x -->\n<SVG width='10' height='10'></SVG>"), refused("SVG")},
      {"xpm", bytes_of("/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n"), refused("XPM")},
      {"xbm", bytes_of("#define x_width 1\n#define x_height 1\nstatic char x_bits[] = {0x01};\n"), refused("XBM")},
      {"pnm", bytes_of(std::string_view("P6\n1 1\n255\n\0\0\0", 14)), refused("PNM")},
      {"tga with its footer", tga(true), refused("TGA")},
      // Without the footer a TGA has no mark at all: not taken either.
      {"tga without a footer", tga(false), unknown()},
      {"ani", bytes_of(std::string_view("RIFF\x04\0\0\0ACON", 12)), refused("ANI")},
      {"icns", bytes_of(std::string_view("icns\0\0\0\x08", 8)), refused("ICNS")},
      // A cursor: the ICO decoder would read it, but it is not an ICO.
      {"cur", bytes_of(std::string_view("\0\0\2\0\1\0", 6)), unknown()},
      {"text", bytes_of("hello"), unknown()},
  };
  for (const auto& c : cases) {
    auto r = decode_image_bytes(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->width, c.width) << c.name;
      EXPECT_EQ(r->height, c.height) << c.name;
      EXPECT_EQ(r->rgba.size(), std::size_t(c.width) * c.height * 4) << c.name;
    } else {
      EXPECT_EQ(r.ok() ? "<decoded>" : r.error(), c.error) << c.name;
    }
  }
  // WebP is taken where its decoder is installed, and said to be missing where it is not.
  Bytes webp = bytes_of(std::string_view("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0", 34));
  auto r = decode_image_bytes(webp);
  if (webp_installed()) {
    // Handed to the WebP decoder (which may find this small sample wanting).
    EXPECT_TRUE(r.ok() || r.error().find("WebP") == std::string::npos) << r.error();
  } else {
    EXPECT_EQ(r.ok() ? "<decoded>" : r.error(),
              format_text(IMAGE_NOT_DECODED, {format_text(IMAGE_FORMAT_NOT_INSTALLED, {"WebP"})}));
  }
}

// This process's resident memory now (VmRSS) or at its peak (VmHWM), in KiB; reset_peak()
// starts the peak afresh.
std::size_t memory_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(PageImageFormats, OversizedDeclarationsAreRefusedBeforeAnyPixels) {
  // Small files whose headers declare huge pictures (the rest of the data is short or empty).
  Bytes png = encoded("png", 1, 1);
  set_png_size(png, 16000, 16000);
  Bytes wide_png = encoded("png", 1, 1);
  set_png_size(wide_png, 5000, 1);
  Bytes bmp = encoded("bmp", 1, 1);
  put32le(bmp, 18, 12000), put32le(bmp, 22, 12000);
  Bytes top_down_bmp = encoded("bmp", 1, 1);
  put32le(top_down_bmp, 18, 12000), put32le(top_down_bmp, 22, std::uint32_t(-12000));
  Bytes gif = gif_1x1();
  put16le(gif, 6, 12000), put16le(gif, 8, 12000);
  Bytes jpeg = encoded("jpeg", 8, 8);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      put16be(jpeg, i + 5, 16000), put16be(jpeg, i + 7, 16000);
      break;
    }
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"png 16000 x 16000", png, "the image is 16000x16000 pixels; at most 4096x4096 are allowed"},
      {"png 5000 x 1", wide_png, "the image is 5000x1 pixels; at most 4096x4096 are allowed"},
      {"bmp 12000 x 12000", bmp, "the image is 12000x12000 pixels; at most 4096x4096 are allowed"},
      {"bmp 12000 x 12000 top down", top_down_bmp, "the image is 12000x12000 pixels; at most 4096x4096 are allowed"},
      {"gif 12000 x 12000", gif, "the image is 12000x12000 pixels; at most 4096x4096 are allowed"},
      {"jpeg 16000 x 16000", jpeg, "the image is 16000x16000 pixels; at most 4096x4096 are allowed"},
  };
  const std::size_t before = memory_kib("VmRSS");
  reset_peak();
  for (const auto& c : cases) {
    auto r = decode_image_bytes(c.bytes);
    EXPECT_EQ(r.ok() ? "<decoded>" : r.error(), c.error) << c.name;
  }
  // Any of them decoded would have taken at least 549 MiB; none takes a pixel buffer at all.
  EXPECT_LT(memory_kib("VmHWM"), before + 32 * 1024) << "KiB resident before: " << before;
}

TEST(PageImageCommands, DecodedBeforeTheCommandRunsInTheOrderTheyCame) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    json png(encoded("png", 3, 3));
    // An icon item waits for its icon; the plain item sent after it is made after it.
    auto first = h.backend->send_command("main", "plugin:menu|new", json{{"kind", "Icon"}, {"options", {{"icon", png}}}});
    auto second = h.backend->send_command("main", "plugin:menu|new", json{{"kind", "MenuItem"}, {"options", {{"text", "b"}}}});
    ASSERT_TRUE(h.backend->run_until([&] { return h.backend->reply(first) && h.backend->reply(second); }));
    json a = json_of(*h.backend->reply(first)), b = json_of(*h.backend->reply(second));
    ASSERT_TRUE(a.is_array() && b.is_array()) << a << b;
    EXPECT_LT(a[0].get<std::uint64_t>(), b[0].get<std::uint64_t>());

    // A refused format in an icon refuses the command.
    json svg(bytes_of("<svg xmlns='http://www.w3.org/2000/svg'/>"));
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|new", json{{"kind", "Icon"}, {"options", {{"icon", svg}}}})),
              refused("SVG"));
    EXPECT_EQ(error_of(h.call("main", "plugin:image|from_bytes", json{{"bytes", svg}})), refused("SVG"));

    // The page goes while its image is decoded: nothing is kept for it.
    std::size_t held = resource_table(ctx)->count(ResourceOwner{"main", 0});
    auto late = h.backend->send_command("main", "plugin:image|from_bytes", json{{"bytes", png}});
    h.backend->navigate("main", "https://app.example/next");
    ASSERT_TRUE(h.backend->run_until([&] { return h.backend->reply(late).has_value(); }));
    EXPECT_EQ(error_of(*h.backend->reply(late)), "the page that sent plugin:image|from_bytes is gone");
    EXPECT_EQ(resource_table(ctx)->count(ResourceOwner{"main", 0}), 0u) << held << " held before";
  });
}

TEST(PageResources, TheBudgetCountsEveryObjectsPixelsOnce) {
  constexpr std::size_t MiB = std::size_t(1) << 20;
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", "https://app.example/");
    const ResourceOwner owner{"main", 0};
    auto table = resource_table(ctx);
    auto call = [&](const std::string& key, json args) { return h.call("main", key, std::move(args)); };
    json big(encoded("png", 4096, 4096));  // 64 MiB of pixels each time it is decoded
    json pixel = {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
    const std::string too_large = "a page's resources may keep at most 268435456 bytes";

    // An image and an icon item made from it share their pixels, also once the image is closed.
    json image = json_of(call("plugin:image|from_bytes", {{"bytes", big}}));
    json item = json_of(call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", image}}}}));
    ASSERT_TRUE(item.is_array()) << item;
    EXPECT_EQ(table->kept_bytes(owner), 64 * MiB);
    EXPECT_EQ(json_of(call("plugin:resources|close", {{"rid", image}})), nullptr);
    EXPECT_EQ(table->kept_bytes(owner), 64 * MiB);

    // Icons decoded apart are counted apart; one that takes the place of another counts alone.
    json small = json_of(call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", pixel}}}}));
    std::vector<json> items{item};
    for (int i = 0; i < 2; ++i) {
      items.push_back(json_of(call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", big}}}})));
      ASSERT_TRUE(items.back().is_array()) << i << ": " << items.back();
    }
    EXPECT_EQ(table->kept_bytes(owner), 192 * MiB + 4);
    EXPECT_EQ(json_of(call("plugin:menu|set_icon", {{"rid", small[0]}, {"icon", big}})), nullptr);
    EXPECT_EQ(table->kept_bytes(owner), 256 * MiB);
    // At the cap, nothing more is taken, in any form: an icon item, an image, a tray icon, a pixel.
    EXPECT_EQ(error_of(call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", big}}}})), too_large);
    EXPECT_EQ(error_of(call("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", pixel}}}})), too_large);
    EXPECT_EQ(error_of(call("plugin:image|from_bytes", {{"bytes", big}})), too_large);
    EXPECT_EQ(error_of(call("plugin:tray|new", {{"options", {{"icon", big}}}})), too_large);
    EXPECT_EQ(table->kept_bytes(owner), 256 * MiB);

    // Room made by an icon given up. A tray icon keeps, writes and sends its icon at tray size
    // (256 x 256 at most), and keeps its copy for the bus as well.
    EXPECT_EQ(json_of(call("plugin:menu|set_icon", {{"rid", items[0][0]}, {"icon", nullptr}})), nullptr);
    EXPECT_EQ(table->kept_bytes(owner), 192 * MiB);
    json tray = json_of(call("plugin:tray|new", {{"options", {{"icon", big}}}}));
    ASSERT_TRUE(tray.is_array()) << tray;
    EXPECT_EQ(table->kept_bytes(owner), 192 * MiB + 512 * 1024);
    int width = 0, height = 0;
    for (const auto& file : std::filesystem::directory_iterator(qvtest::test_home() / ".cache/com.example.shelltest/tray-icons"))
      gdk_pixbuf_get_file_info(file.path().c_str(), &width, &height);
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 256);
    EXPECT_EQ(json_of(call("plugin:tray|set_icon", {{"rid", tray[0]}, {"icon", pixel}})), nullptr);
    EXPECT_EQ(table->kept_bytes(owner), 192 * MiB + 8);
  });
}

}  // namespace
}  // namespace qv::platform::test
