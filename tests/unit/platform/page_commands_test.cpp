// The page commands that make native objects: images, menus and the resources that name them,
// and the page view, on the headless backend.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "harness.h"
#include "platform/page_image.h"
#include "platform/page_menu.h"
#include "platform/menu.h"
#include "platform/resources.h"
#include "temp_home.h"

namespace qv::platform::test {
namespace {

// Page address each test window is made with; only the window label, never this address, is used
// to tell pages apart below.
constexpr const char* PAGE = "https://app.example/";

// Builds a w by h RGBA picture whose every pixel differs, so that any reordering, channel swap or
// alpha change in a round trip shows up as a mismatch.
RgbaImage checker(std::uint32_t w, std::uint32_t h) {
  // Pixels are appended row by row, four bytes each, so rgba ends with exactly w*h*4 bytes in the
  // layout the image commands expect.
  RgbaImage img;
  img.width = w;
  img.height = h;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The first channel alternates 0 and 255 by the parity of x+y, giving a checkerboard.
      std::uint8_t v = ((x + y) % 2) ? 255 : 0;
      // The other channels follow the coordinates, for example pixel (1,0) is {255, 7, 0, 129};
      // the alpha of 128+x keeps pixels partly transparent so a format that drops or premultiplies
      // alpha would fail the comparison.
      img.rgba.insert(img.rgba.end(), {v, std::uint8_t(x * 7), std::uint8_t(y * 11), std::uint8_t(128 + x)});
    }
  return img;
}

// The picture in another format, written by gdk-pixbuf.
void save_as(const RgbaImage& img, const std::filesystem::path& path, const char* type) {
  // gdk_pixbuf_new_from_data wraps the vector's memory without copying and, with no destroy
  // function, never frees it, so img must outlive the pixbuf; the row stride of width*4 matches
  // the tightly packed rows from checker.
  GdkPixbuf* p = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                          int(img.width * 4), nullptr, nullptr);
  // The format name, such as "jpeg" or "ico", goes into the failure message so a missing
  // gdk-pixbuf saver is easy to tell apart.
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), type, nullptr, nullptr)) << type;
  g_object_unref(p);
}

// Turns bytes into a JSON array of numbers, the form the commands accept next to a raw bytes
// payload.
json bytes_json(const std::vector<std::uint8_t>& b) { return json(b); }

// Copies a Bytes reply's payload into a vector that can be compared with RgbaImage::rgba.
std::vector<std::uint8_t> reply_bytes(const PageReply& r) {
  // EXPECT rather than ASSERT: on a wrong kind the test goes on, and the bytes returned, likely
  // empty, then also fail the comparison at the call site.
  EXPECT_EQ(r.kind, PageReply::Kind::Bytes) << r.error;
  return {r.bytes.begin(), r.bytes.end()};
}

// Images made from encoded PNG bytes or from raw pixels must report the right size and give back
// the same RGBA bytes.
TEST(PageImages, EncodedBytesRoundTripToSizeAndPixels) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    // 5 by 3 is not square, so a swapped width and height would be caught by the size check.
    RgbaImage img = checker(5, 3);
    auto png = encode_png(img);
    ASSERT_TRUE(png.ok()) << png.error();
    // As a JSON array of bytes and as a raw bytes payload.
    for (int raw = 0; raw < 2; ++raw) {
      // Round 0 sends the bytes as a JSON array under "bytes"; round 1 sends the encoded PNG
      // itself as the call's payload.
      PageReply made = raw ? h.call("main", "plugin:image|from_bytes", *png)
                           : h.call("main", "plugin:image|from_bytes", json{{"bytes", bytes_json(*png)}});
      ASSERT_EQ(made.kind, PageReply::Kind::Json) << made.error;
      // The reply's JSON value is the new image's rid, passed on as is to later commands.
      auto rid = json_of(made);
      // The size reply is an object with width and height, here {width 5, height 3}.
      EXPECT_EQ(json_of(h.call("main", "plugin:image|size", json{{"rid", rid}})), (json{{"width", 5}, {"height", 3}}));
      // PNG is lossless, so decoding must restore checker's 60 bytes exactly.
      EXPECT_EQ(reply_bytes(h.call("main", "plugin:image|rgba", json{{"rid", rid}})), img.rgba);
    }
    // Raw pixels.
    auto made = h.call("main", "plugin:image|new", json{{"rgba", bytes_json(img.rgba)}, {"width", 5}, {"height", 3}});
    ASSERT_EQ(made.kind, PageReply::Kind::Json) << made.error;
    EXPECT_EQ(reply_bytes(h.call("main", "plugin:image|rgba", json{{"rid", json_of(made)}})), img.rgba);
  });
}

// from_path must open PNG, JPEG and ICO files, and must refuse text, FIFOs, directories and
// missing paths with messages that name the problem.
TEST(PageImages, FilesOfEveryCommonFormatAndNothingElse) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    auto dir = qvtest::test_home();
    RgbaImage img = checker(4, 4);
    // The PNG is written by the program's own encoder; the JPEG and ICO below come from
    // gdk-pixbuf, so decoding is tested on files written elsewhere too.
    ASSERT_TRUE(write_png(img, (dir / "a.png").string()).ok());
    // JPEG is lossy, which is why its pixels are only checked for size below.
    save_as(img, dir / "a.jpg", "jpeg");
    save_as(img, dir / "a.ico", "ico");
    for (const char* name : {"a.png", "a.jpg", "a.ico"}) {
      auto made = h.call("main", "plugin:image|from_path", json{{"path", (dir / name).string()}});
      ASSERT_EQ(made.kind, PageReply::Kind::Json) << name << ": " << made.error;
      EXPECT_EQ(json_of(h.call("main", "plugin:image|size", json{{"rid", json_of(made)}})),
                (json{{"width", 4}, {"height", 4}})) << name;
      // Lossless formats give the pixels back as they were.
      if (std::string(name) != "a.jpg") {
        // PNG and ICO keep the 4 by 4 checker's bytes unchanged.
        EXPECT_EQ(reply_bytes(h.call("main", "plugin:image|rgba", json{{"rid", json_of(made)}})), img.rgba) << name;
      }
    }

    // Not images, not regular files, not there: clear errors, and nothing waits on a FIFO.
    { std::ofstream(dir / "text.png") << "hello"; }
    // A FIFO named like a PNG: opening it for reading would block until a writer comes, so
    // from_path must refuse it by its file type first.
    std::filesystem::path fifo = dir / "fifo.png";
    // mkfifo returns 0 on success; mode 0600 leaves it readable only by its owner.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each case pairs a path with the start of its expected error; only the start is checked
    // because the decoder's or the system's detail follows it.
    struct Case {
      std::string path;
      std::string starts;
    } cases[] = {
        {(dir / "text.png").string(), "the image could not be decoded: "},
        {fifo.string(), fifo.string() + " is not a regular file"},
        {dir.string(), dir.string() + " is not a regular file"},
        {(dir / "none.png").string(), "the image file " + (dir / "none.png").string() + " could not be read: "},
    };
    // Each case runs through the same from_path command, so the four refusals are told apart only
    // by their messages.
    for (const auto& c : cases) {
      auto r = h.call("main", "plugin:image|from_path", json{{"path", c.path}});
      EXPECT_TRUE(error_of(r).starts_with(c.starts)) << c.path << ": " << error_of(r);
    }
  });
}

// Size limits hold both for encoded images decoded by decode_image_bytes and for the page's image
// commands.
TEST(PageImages, SizeCapsAreRefusedBeforeDecoding) {
  // A real PNG of 5000 x 1 pixels (small when encoded), refused as soon as its size is known.
  GdkPixbuf* wide = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 5000, 1);
  // The fill colour is arbitrary; a uniform row compresses to a few bytes, so only the declared
  // 5000 pixel width, not the encoded length, can trip a limit.
  gdk_pixbuf_fill(wide, 0x336699ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  // gdk_pixbuf_save_to_buffer allocates the buffer, which is copied into png and then released
  // with g_free.
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(wide, &buffer, &length, "png", nullptr, nullptr));
  std::vector<std::uint8_t> png(buffer, buffer + length);
  g_free(buffer);
  g_object_unref(wide);
  // 5000 is over the 4096 side limit, so decoding stops with an error naming both the size and the
  // limit.
  auto r = decode_image_bytes(png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the image is 5000x1 pixels; at most 4096x4096 are allowed");
  // One byte over MAX_ENCODED_IMAGE_BYTES; the zero bytes are not an image, yet the message is
  // about length, showing the check comes before any decoding.
  std::vector<std::uint8_t> too_long(MAX_ENCODED_IMAGE_BYTES + 1, 0);
  // 33554432 bytes is 32 MiB.
  EXPECT_EQ(decode_image_bytes(too_long).error(), "the encoded image is larger than 33554432 bytes");

  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    struct Case {
      json args;
      std::string error;
    } cases[] = {
        {json{{"rgba", json::array()}, {"width", 5000}, {"height", 1}},
         "the image is 5000x1 pixels; at most 4096x4096 are allowed"},
        {json{{"rgba", json::array()}, {"width", 0}, {"height", 3}}, IMAGE_EMPTY_SIZE},
        {json{{"rgba", json::array({1, 2, 3})}, {"width", 1}, {"height", 1}},
         "3 bytes of RGBA pixels given for a 1x1 image, which needs 4"},
        {json{{"rgba", json::array({1, 2, 3, 300})}, {"width", 1}, {"height", 1}}, IMAGE_ARG_INVALID},
    };
    // The "new" cases: a side over 4096, a zero width, 3 bytes where 1*1*4 = 4 are needed, and a
    // value of 300, which does not fit in a byte.
    for (const auto& c : cases) EXPECT_EQ(error_of(h.call("main", "plugin:image|new", c.args)), c.error) << c.args;
    // Three bytes are no image; 32 is the length of the fixed prefix, after which the decoder's
    // own detail follows.
    EXPECT_EQ(error_of(h.call("main", "plugin:image|from_bytes", json{{"bytes", json::array({1, 2, 3})}})).substr(0, 32),
              "the image could not be decoded: ");
  });
}

// Resources belong to the window page that made them, and each page has a cap of 1024 resources
// and a cap of 268435456 bytes of pixels.
TEST(PageResources, ClosedOwnedAndCapped) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    h.backend->create_test_window("other", PAGE);
    json one_pixel{{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}};
    // Each page gets its own table of resources, kept under an owner made from the window label
    // and 0.
    auto rid = json_of(h.call("main", "plugin:image|new", one_pixel));
    // Another window's page neither sees nor closes it.
    std::string not_found = "resource " + rid.dump() + " not found";
    // The other page gets the same "not found" as for a rid that was never made.
    EXPECT_EQ(error_of(h.call("other", "plugin:image|size", json{{"rid", rid}})), not_found);
    EXPECT_EQ(error_of(h.call("other", "plugin:resources|close", json{{"rid", rid}})), not_found);
    // A successful close answers JSON null.
    EXPECT_EQ(json_of(h.call("main", "plugin:resources|close", json{{"rid", rid}})), json(nullptr));
    EXPECT_EQ(error_of(h.call("main", "plugin:image|size", json{{"rid", rid}})), not_found);
    // A second close of the same rid fails as not found, so a close takes effect only once.
    EXPECT_EQ(error_of(h.call("main", "plugin:resources|close", json{{"rid", rid}})), not_found);

    // The count cap, then room again after a close.
    std::vector<json> rids;
    // Each MenuItem made with "new" is one resource, so this loop fills the page to exactly
    // MAX_RESOURCES_PER_DOCUMENT.
    for (std::size_t i = 0; i < MAX_RESOURCES_PER_DOCUMENT; ++i) {
      auto r = h.call("main", "plugin:menu|new", json{{"kind", "MenuItem"}, {"options", json{{"text", "x"}}}});
      ASSERT_EQ(r.kind, PageReply::Kind::Json) << i << ": " << r.error;
      // "new" answers [rid, id]; only the rid is needed to close the item later.
      rids.push_back(json_of(r)[0]);
    }
    // Once full, a resource of any kind is refused, an image here though the page is full of menu
    // items.
    EXPECT_EQ(error_of(h.call("main", "plugin:image|new", one_pixel)), "a page may hold at most 1024 resources");
    // A menu made with items that do not all fit leaves nothing behind.
    EXPECT_EQ(h.call("main", "plugin:resources|close", json{{"rid", rids[0]}}).kind, PageReply::Kind::Json);
    // After one close there is room for one; a Menu with one item needs two, the menu and its
    // item, so the command is refused.
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|new",
                              json{{"kind", "Menu"}, {"options", json{{"items", json::array({json{{"text", "a"}}})}}}})),
              "a page may hold at most 1024 resources");
    // Still 1023: the refused command added neither the menu nor its item.
    EXPECT_EQ(resource_table(ctx)->count(ResourceOwner{"main", 0}), MAX_RESOURCES_PER_DOCUMENT - 1);
    // The other window's page has room of its own.
    EXPECT_EQ(h.call("other", "plugin:image|new", one_pixel).kind, PageReply::Kind::Json);
    // Dropping the window removes all of main's resources, leaving an empty table for the byte
    // budget test below.
    resource_table(ctx)->drop_window("main");

    // The byte budget: images of 4096 x 4096 (64 MiB each) fit four times, not five (pixels
    // that several images share count once).
    RgbaImage big;
    // 4096 * 4096 * 4 = 67108864 bytes, 64 MiB per image.
    big.width = big.height = MAX_IMAGE_SIDE;
    big.rgba.assign(std::size_t(MAX_IMAGE_SIDE) * MAX_IMAGE_SIDE * 4, 7);
    auto table = resource_table(ctx);
    // One shared RgbaImage, added twice below, shows that pixels held by two images count only
    // once.
    auto pixels = std::make_shared<const RgbaImage>(big);
    // The budget counts pixels by the RgbaImage they point to: pixels here, three fresh copies
    // next, then pixels again.
    EXPECT_TRUE(table->add({"main", 0}, std::make_shared<PageImage>(pixels)).ok());
    // After these three, four different pixel buffers are held: 4 * 64 MiB = 256 MiB, which is the
    // cap exactly.
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(table->add({"main", 0}, std::make_shared<PageImage>(std::make_shared<const RgbaImage>(big))).ok());
    // The same pixels again add no bytes, so this fifth image fits.
    EXPECT_TRUE(table->add({"main", 0}, std::make_shared<PageImage>(pixels)).ok());
    // A fifth different buffer would bring 320 MiB, over the 268435456 byte cap.
    auto fifth = table->add({"main", 0}, std::make_shared<PageImage>(std::make_shared<const RgbaImage>(big)));
    ASSERT_FALSE(fifth.ok());
    EXPECT_EQ(fifth.error(), "a page's resources may keep at most 268435456 bytes");
  });
}

// The script a menu item's choice runs in its page.
std::string callback(std::uint64_t channel, const std::string& id) {
  // The script runs window.__SHELL__.__callback with the handler's channel number and the chosen
  // item's id in double quotes; the tests compare scripts by this exact text.
  return "window.__SHELL__.__callback(" + std::to_string(channel) + ", \"" + id + "\")";
}

// A page builds a menu tree, reads and changes it, shows it as the window's menu bar in place of
// the program's own, and gets each choice back as a callback script.
TEST(PageMenus, BuiltReadChangedAndTheWindowsMenuBar) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    // Installs the program's own bar, with one "App" title, so the test can see the page's bar
    // replace it and later see it come back.
    ASSERT_TRUE(install_app_menu(ctx, {*SubmenuBuilder(ctx, "App").item(make_menu_item(ctx, "own", "Own", true, "")).build()}).ok());
    // Handler 42 is the callback channel that choices in this tree report on; "&File" holds an
    // item with a shortcut, a separator, a checked item and the predefined Quit.
    auto made = h.call("main", "plugin:menu|new", json{
        {"kind", "Menu"},
        {"handler", 42},
        {"options", json{{"items", json::array({json{
            {"text", "&File"},
            {"items", json::array({json{{"id", "save"}, {"text", "Save"}, {"accelerator", "CmdOrCtrl+S"}},
                                   json{{"item", "Separator"}},
                                   json{{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}},
                                   json{{"item", "Quit"}}})}}})}}}});
    ASSERT_EQ(made.kind, PageReply::Kind::Json) << made.error;
    // The Menu's rid, the first element of the [rid, id] reply.
    json menu = json_of(made)[0];
    // Each entry of an "items" answer is [rid, id, kind]; the one child of the menu is the "&File"
    // submenu.
    auto items = json_of(h.call("main", "plugin:menu|items", json{{"rid", menu}, {"kind", "Menu"}}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0][2], "Submenu");
    json file = items[0][0];
    // "get" finds an item by id below the given node: from the top menu it finds "save" two levels
    // down.
    auto save = json_of(h.call("main", "plugin:menu|get", json{{"rid", menu}, {"id", "save"}}));
    EXPECT_EQ(save[1], "save");
    EXPECT_EQ(save[2], "MenuItem");
    // From the submenu as a root, "wrap" is found too, and a checked item reports the kind
    // "Check".
    auto wrap = json_of(h.call("main", "plugin:menu|get", json{{"rid", file}, {"id", "wrap"}}));
    EXPECT_EQ(wrap[2], "Check");
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|text", json{{"rid", save[0]}})), "Save");
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|is_checked", json{{"rid", wrap[0]}})), true);
    // is_checked on an item that is not a check item is an error naming its rid, not a false.
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|is_checked", json{{"rid", save[0]}})),
              "resource " + save[0].dump() + " is not a check menu item");

    // The own menu stands until the page's replaces it; nothing replaced before.
    EXPECT_EQ(h.backend->app_menu()->submenus.at(0).title, "App");
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", menu}})), json(nullptr));
    const auto& bar = h.backend->app_menu()->submenus;
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_EQ(bar[0].title, "&File");
    ASSERT_EQ(bar[0].entries.size(), 4u);
    EXPECT_EQ(bar[0].entries[1].kind, MenuEntry::Kind::Separator);
    EXPECT_EQ(bar[0].entries[2].kind, MenuEntry::Kind::Check);
    EXPECT_TRUE(bar[0].entries[2].checked);
    EXPECT_EQ(bar[0].entries[3].kind, MenuEntry::Kind::Standard);
    // The predefined Quit gets its label from the program, not from the page.
    EXPECT_EQ(bar[0].entries[3].label, "Quit Shell Test");
    ASSERT_TRUE(bar[0].entries[0].accelerator.has_value());
    // The "CmdOrCtrl+S" text becomes a key of "s" on this backend.
    EXPECT_EQ(bar[0].entries[0].accelerator->key, "s");

    // A choice reaches the page's callback with the item's id; a check item flips first.
    auto& scripts = h.backend->window("main").scripts;
    // Clears earlier scripts so that only the two choices below are compared.
    scripts.clear();
    ASSERT_TRUE(h.backend->choose_menu_item("main", bar[0].entries[0].id));
    std::string wrap_entry = bar[0].entries[2].id;
    // Entry ids are the backend's own, taken from the bar, not the page's "wrap" id.
    ASSERT_TRUE(h.backend->choose_menu_item("main", wrap_entry));
    // Callbacks reach the page asynchronously, so the loop waits until both scripts have arrived.
    h.backend->run_until([&] { return scripts.size() >= 2; });
    EXPECT_EQ(scripts, (std::vector<std::string>{callback(42, "save"), callback(42, "wrap")}));
    // Choosing the check item turned it from checked to unchecked before its callback ran.
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|is_checked", json{{"rid", wrap[0]}})), false);

    // Changes show in the bar.
    h.call("main", "plugin:menu|set_text", json{{"rid", save[0]}, {"text", "Save All"}});
    h.call("main", "plugin:menu|set_enabled", json{{"rid", save[0]}, {"enabled", false}});
    h.call("main", "plugin:menu|append", json{{"rid", file}, {"items", json::array({json{{"id", "new"}, {"text", "New"}}})}});
    // The changes reach the bar asynchronously; the loop waits until the appended fifth entry
    // shows.
    h.backend->run_until([&] { return h.backend->app_menu()->submenus[0].entries.size() == 5; });
    const auto& changed = h.backend->app_menu()->submenus[0].entries;
    ASSERT_EQ(changed.size(), 5u);
    EXPECT_EQ(changed[0].label, "Save All");
    EXPECT_FALSE(changed[0].enabled);
    EXPECT_FALSE(changed[2].checked);
    EXPECT_EQ(changed[4].label, "New");
    // A disabled item cannot be chosen, and choose_menu_item reports false.
    EXPECT_FALSE(h.backend->choose_menu_item("main", changed[0].id));
    // remove_at answers the removed item as [rid, id, ...]; position 4 is the "New" item just
    // appended.
    auto gone = json_of(h.call("main", "plugin:menu|remove_at", json{{"rid", file}, {"position", 4}}));
    EXPECT_EQ(gone[1], "new");
    // A position past the end answers null rather than an error.
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|remove_at", json{{"rid", file}, {"position", 9}})), json(nullptr));
    // Appending a submenu into itself is refused with its own message.
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|append", json{{"rid", file}, {"items", json::array({file})}})),
              "a submenu cannot hold itself");

    // A second menu in its place answers the first; closing that one brings the own menu back.
    auto second = json_of(h.call("main", "plugin:menu|create_default", json{{"handler", 43}}));
    // set_as_app_menu answers the [rid, id] of the menu it replaced, here the first menu.
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|set_as_app_menu", json{{"rid", second[0]}})), json_of(made));
    // The default menu made by create_default has four titles on this backend, the second being
    // "Edit".
    EXPECT_EQ(h.backend->app_menu()->submenus.size(), 4u);
    EXPECT_EQ(h.backend->app_menu()->submenus[1].title, "Edit");
    h.call("main", "plugin:resources|close", json{{"rid", second[0]}});
    // Closing the menu that fills the bar brings the program's own bar back, after an asynchronous
    // step.
    h.backend->run_until([&] { return h.backend->app_menu()->submenus.at(0).title == "App"; });
    EXPECT_EQ(h.backend->app_menu()->submenus.at(0).title, "App");

    // The page's document gone takes its menu bar with it, too.
    h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", menu}});
    // Setting a page menu as the bar takes effect at once, without waiting.
    EXPECT_EQ(h.backend->app_menu()->submenus.at(0).title, "&File");
    // Dropping main's resources takes down the bar its menu fills, as closing the menu did.
    resource_table(ctx)->drop_window("main");
    h.backend->run_until([&] { return h.backend->app_menu()->submenus.at(0).title == "App"; });
    EXPECT_EQ(h.backend->app_menu()->submenus.at(0).title, "App");
  });
}

// Covers popups, the tree view that the tray reads, watchers of a menu, and the errors of "new",
// set_as_window_menu and popup.
TEST(PageMenus, PopupsTheTrayReadingAndRefusals) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    // Handler 7 is the channel of this menu and of the icon item below; the "Open" item gets its
    // own channel, 8.
    auto menu = json_of(h.call("main", "plugin:menu|new", json{{"kind", "Menu"}, {"handler", 7}}))[0];
    auto open = json_of(h.call("main", "plugin:menu|new", json{{"kind", "MenuItem"}, {"handler", 8},
                                                               {"options", json{{"id", "open"}, {"text", "Open"}}}}));
    json pixel{{"rgba", json::array({9, 9, 9, 255})}, {"width", 1}, {"height", 1}};
    // An icon item carries its picture inline, in the same {rgba, width, height} form as image
    // "new".
    json icon_options{{"id", "pic"}, {"text", "Picture"}, {"icon", pixel}};
    auto icon = json_of(h.call("main", "plugin:menu|new",
                               json{{"kind", "Icon"}, {"handler", 7}, {"options", icon_options}}));
    // Items already made are passed to append by rid; icon first, then open.
    ASSERT_EQ(json_of(h.call("main", "plugin:menu|append", json{{"rid", menu}, {"items", json::array({icon, open})}})), json(nullptr));
    // prepend also takes a single item description, not only an array; {"item": "Copy"} makes a
    // predefined Copy item.
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|prepend", json{{"rid", menu}, {"items", json{{"item", "Copy"}}}})), json(nullptr));
    auto items = json_of(h.call("main", "plugin:menu|items", json{{"rid", menu}}));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0][2], "Predefined");
    // The predefined Copy item reports the text "&Copy".
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|text", json{{"rid", items[0][0]}})), "&Copy");

    // At a logical position; the choice reaches the callback its own command was given.
    ASSERT_EQ(json_of(h.call("main", "plugin:menu|popup", json{{"rid", menu}, {"kind", "Menu"}, {"window", "main"},
                                                              {"at", json{{"Logical", json{{"x", 10}, {"y", 20.5}}}}}})),
              json(nullptr));
    ASSERT_TRUE(h.backend->popup().has_value());
    // A Logical position is passed to the backend as given, 10 and 20.5, with no scaling here.
    EXPECT_EQ(h.backend->popup()->at, (std::optional<std::pair<double, double>>{{10.0, 20.5}}));
    ASSERT_EQ(h.backend->popup()->entries.size(), 3u);
    // Entry 1 is the icon item; the pixel it was made with reaches the popup unchanged.
    ASSERT_TRUE(h.backend->popup()->entries[1].icon);
    EXPECT_EQ(h.backend->popup()->entries[1].icon->rgba, (std::vector<std::uint8_t>{9, 9, 9, 255}));
    auto& scripts = h.backend->window("main").scripts;
    scripts.clear();
    // page_menu_entry_id turns an item's rid into the backend's id for it; the choice runs
    // callback 8, the item's own channel, not the menu's 7.
    ASSERT_TRUE(h.backend->choose_popup_item(page_menu_entry_id(open[0].get<std::uint64_t>())));
    h.backend->run_until([&] { return !scripts.empty(); });
    EXPECT_EQ(scripts, (std::vector<std::string>{callback(8, "open")}));
    // With "at" null the popup gets no position, which the backend keeps as nullopt.
    h.call("main", "plugin:menu|popup", json{{"rid", menu}, {"at", nullptr}});
    EXPECT_EQ(h.backend->popup()->at, std::nullopt);

    // What the tray reads and how it activates an item; a watcher hears changes and the end.
    auto root = find_page_menu(ctx, {"main", 0}, menu.get<std::uint64_t>());
    ASSERT_TRUE(root);
    // snapshot gives a plain view of the tree: Copy, the icon item, then open.
    auto view = root->snapshot();
    ASSERT_EQ(view.children.size(), 3u);
    EXPECT_EQ(view.children[2].id, "open");
    EXPECT_EQ(view.children[0].predefined, StandardMenuItem::Copy);
    int changes = 0, ends = 0;
    // The watcher's flag is false for a change and true when the menu ends, so each call bumps
    // exactly one counter.
    watch_page_menu(ctx, root, [&](bool gone) { ++(gone ? ends : changes); });
    // A text change of an item inside the watched menu counts as one change of the menu.
    h.call("main", "plugin:menu|set_text", json{{"rid", open[0]}, {"text", "Open…"}});
    EXPECT_EQ(changes, 1);
    scripts.clear();
    EXPECT_TRUE(activate_page_menu_item(ctx, root, view.children[2].rid));
    // An rid that is not in this tree activates nothing and reports false.
    EXPECT_FALSE(activate_page_menu_item(ctx, root, 999999));
    h.backend->run_until([&] { return !scripts.empty(); });
    EXPECT_EQ(scripts, (std::vector<std::string>{callback(8, "open")}));
    // Closing the menu ends it for its watcher, counted once.
    h.call("main", "plugin:resources|close", json{{"rid", menu}});
    EXPECT_EQ(ends, 1);

    // "new" refuses an unknown kind, a predefined item this desktop lacks, an unknown predefined
    // item and an rid that does not exist.
    struct Case {
      json args;
      std::string error;
    } cases[] = {
        {json{{"kind", "Nope"}}, "invalid args `kind` for command `new`: unknown menu kind Nope"},
        {json{{"kind", "Predefined"}, {"options", json{{"item", "BringAllToFront"}}}},
         "the predefined menu item BringAllToFront does not exist on this desktop"},
        {json{{"kind", "Predefined"}, {"options", json{{"item", "Frobnicate"}}}}, "unknown predefined menu item Frobnicate"},
        {json{{"kind", "Menu"}, {"options", json{{"items", json::array({json::array({999999, "MenuItem"})})}}}},
         "resource 999999 not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(h.call("main", "plugin:menu|new", c.args)), c.error) << c.args;
    // A MenuItem made with no options is enough to test commands that need a menu.
    auto item = json_of(h.call("main", "plugin:menu|new", json{{"kind", "MenuItem"}}))[0];
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", item}})),
              "only a Menu can be a window's menu bar");
    // popup takes only menus; its error names the item's rid.
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|popup", json{{"rid", item}})),
              "resource " + item.dump() + " is not a menu");
    // Roles of another desktop: answered, nothing done.
    auto m = json_of(h.call("main", "plugin:menu|new", json{{"kind", "Submenu"}}))[0];
    // Both commands answer null for a Submenu here.
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|set_as_help_menu_for_nsapp", json{{"rid", m}})), json(nullptr));
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|set_as_windows_menu_for_nsapp", json{{"rid", m}})), json(nullptr));
  });
}

// A made node's rid, from the [rid, id] that "new" answers.
json rid_of(const PageReply& r) {
  // EXPECT, not ASSERT, since an ASSERT would not compile in a function that returns json; on an
  // error reply the json_of below still runs.
  EXPECT_EQ(r.kind, PageReply::Kind::Json) << r.error;
  return json_of(r)[0];
}

// A menu item may stand in one place of one tree at a time; every command that puts items in
// refuses a second place, and refuses all of its items when one is refused.
TEST(PageMenus, AnItemStandsInOnePlaceOfOneTree) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    // call sends any menu command from main by its key, such as "append".
    auto call = [&](const char* key, json args) { return h.call("main", std::string("plugin:menu|") + key, args); };
    auto item = [&](const char* text) {
      return rid_of(call("new", json{{"kind", "MenuItem"}, {"options", json{{"text", text}}}}));
    };
    // items counts the direct children of a node.
    auto items = [&](const json& rid) { return json_of(call("items", json{{"rid", rid}})).size(); };
    json sub = rid_of(call("new", json{{"kind", "Submenu"}, {"options", json{{"text", "Sub"}}}}));
    ASSERT_EQ(json_of(call("append", json{{"rid", sub}, {"items", json::array({item("leaf")})}})), json(nullptr));
    json bar = rid_of(call("new", json{{"kind", "Menu"}}));
    json other = rid_of(call("new", json{{"kind", "Menu"}}));
    ASSERT_EQ(json_of(call("append", json{{"rid", bar}, {"items", json::array({sub})}})), json(nullptr));
    // The error for any item that already stands in a menu, here sub, which stands in bar.
    const std::string placed = "menu item " + sub.dump() + " already stands in a menu; remove it there first";

    // A second place, in the same menu or another, by any command that puts items in.
    const std::size_t before = resource_table(ctx)->count(ResourceOwner{"main", 0});
    struct Case {
      const char* key;
      json args;
    } cases[] = {
        {"append", json{{"rid", bar}, {"items", json::array({sub})}}},
        {"prepend", json{{"rid", bar}, {"items", sub}}},
        {"insert", json{{"rid", other}, {"items", json::array({sub})}, {"position", 0}}},
        // All or none: the fresh item before the refused one is not left in the menu.
        {"append", json{{"rid", other}, {"items", json::array({json{{"text", "fresh"}}, sub})}}},
        {"new", json{{"kind", "Menu"}, {"options", json{{"items", json::array({json{{"text", "x"}}, sub})}}}}},
        {"new", json{{"kind", "Submenu"}, {"options", json{{"text", "Again"}, {"items", json::array({sub})}}}}},
    };
    // Every case fails with the same error, whatever command and target menu.
    for (const auto& c : cases) EXPECT_EQ(error_of(call(c.key, c.args)), placed) << c.key << " " << c.args;
    // bar still holds only sub, and other nothing: no case added anything.
    EXPECT_EQ(items(bar), 1u);
    EXPECT_EQ(items(other), 0u);
    // Fresh items made by refused commands were not kept as resources.
    EXPECT_EQ(resource_table(ctx)->count(ResourceOwner{"main", 0}), before);

    // One item twice in one command.
    json twice = item("twice");
    // The first twice is placed, then the second twice stands already; the command is refused
    // whole, so other stays empty.
    EXPECT_EQ(error_of(call("append", json{{"rid", other}, {"items", json::array({twice, twice})}})),
              "menu item " + twice.dump() + " already stands in a menu; remove it there first");
    EXPECT_EQ(items(other), 0u);

    // A menu inside itself, also through a submenu below it.
    json inner = rid_of(call("new", json{{"kind", "Submenu"}, {"options", json{{"text", "Inner"}}}}));
    // inner now stands in sub, which stands in bar.
    ASSERT_EQ(json_of(call("append", json{{"rid", sub}, {"items", json::array({inner})}})), json(nullptr));
    // Putting sub into inner would place sub below itself, one level down.
    EXPECT_EQ(error_of(call("append", json{{"rid", inner}, {"items", json::array({sub})}})), MENU_HOLDS_ITSELF);
    // A submenu into itself directly gives the same MENU_HOLDS_ITSELF.
    EXPECT_EQ(error_of(call("append", json{{"rid", sub}, {"items", json::array({sub})}})), MENU_HOLDS_ITSELF);

    // Taken out of its place, it may stand somewhere else.
    ASSERT_EQ(json_of(call("remove", json{{"rid", bar}, {"item", sub}})), json(nullptr));
    // After "remove" from bar, sub may stand in other.
    EXPECT_EQ(json_of(call("append", json{{"rid", other}, {"items", json::array({sub})}})), json(nullptr));
    // remove_at also frees the place; gone[0] is the removed item's rid.
    auto gone = json_of(call("remove_at", json{{"rid", other}, {"position", 0}}));
    EXPECT_EQ(gone[0], sub);
    EXPECT_EQ(json_of(call("append", json{{"rid", bar}, {"items", json::array({sub})}})), json(nullptr));

    // The doubling trial: a submenu given twice at each level would stand for 2^k items; the
    // first doubling is refused, and the bar holds what it held.
    json level = rid_of(call("new", json{{"kind", "Submenu"}, {"options", json{{"text", "L0"}}}}));
    ASSERT_EQ(json_of(call("append", json{{"rid", level}, {"items", json::array({item("x")})}})), json(nullptr));
    // level given twice in one command is refused at its second place, so no tree can hold a
    // submenu twice and grow as 2^k.
    EXPECT_EQ(error_of(call("new", json{{"kind", "Submenu"},
                                        {"options", json{{"text", "L1"}, {"items", json::array({level, level})}}}})),
              "menu item " + level.dump() + " already stands in a menu; remove it there first");
    ASSERT_EQ(json_of(call("set_as_window_menu", json{{"rid", bar}})), json(nullptr));
    // bar holds sub, and sub holds leaf and inner, so the tree counts 3 entries below its top.
    EXPECT_EQ(find_page_menu(ctx, {"main", 0}, bar.get<std::uint64_t>())->entries(), 3u);
  });
}

// Menu trees are capped at 16 levels of nesting and at 4096 entries, whether the limit is reached
// by one node or by a subtree brought in whole.
TEST(PageMenus, TreesAreCappedInDepthAndEntries) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    auto call = [&](const char* key, json args) { return h.call("main", std::string("plugin:menu|") + key, args); };
    auto submenu = [&] { return rid_of(call("new", json{{"kind", "Submenu"}, {"options", json{{"text", "S"}}}})); };
    // A chain of submenus under a menu: 16 levels stand, the 17th is refused, wherever it is
    // put in: at the bottom, or as a chain of its own joined to the top.
    json menu = rid_of(call("new", json{{"kind", "Menu"}}));
    // bottom walks down as the chain grows; each new submenu goes under the last one.
    json bottom = menu;
    // Levels 1 to MAX_MENU_DEPTH stand, the deepest submenu at depth 16.
    for (std::size_t level = 1; level <= MAX_MENU_DEPTH; ++level) {
      json next = submenu();
      ASSERT_EQ(json_of(call("append", json{{"rid", bottom}, {"items", json::array({next})}})), json(nullptr)) << level;
      bottom = next;
    }
    const std::string too_deep = "menus may be nested at most 16 deep";
    // Even a plain item under the sixteenth level would stand at depth 17.
    EXPECT_EQ(error_of(call("append", json{{"rid", bottom}, {"items", json::array({json{{"text", "deep"}}})}})),
              too_deep);
    // two is a chain of its own, two levels deep, made before it joins the tree.
    json two = submenu();
    ASSERT_EQ(json_of(call("append", json{{"rid", two}, {"items", json::array({submenu()})}})), json(nullptr));
    auto first = json_of(call("items", json{{"rid", menu}}))[0][0];
    // first is at depth 1 and second at depth 2, the first child at each level being the chain.
    auto second = json_of(call("items", json{{"rid", first}}))[0][0];
    // two (2 deep) under second (at depth 2) reaches 4; under the fifteenth level, 17.
    EXPECT_EQ(json_of(call("append", json{{"rid", second}, {"items", json::array({two})}})), json(nullptr));
    // again is another two-level chain; it goes under the fifteenth level, giving depth 15 + 2 =
    // 17.
    json again = submenu();
    ASSERT_EQ(json_of(call("append", json{{"rid", again}, {"items", json::array({submenu()})}})), json(nullptr));
    json fifteenth = menu;
    // Fifteen steps along the first child; the chain goes first since "two" was appended after it.
    for (int i = 0; i < 15; ++i) fifteenth = json_of(call("items", json{{"rid", fifteenth}}))[0][0];
    EXPECT_EQ(error_of(call("append", json{{"rid", fifteenth}, {"items", json::array({again})}})), too_deep);

    // Entries: a page's resources run out first (1024), so the tree's own cap is shown on nodes
    // made here. A tree full to the cap takes nothing more, neither one item nor a subtree,
    // and takes again once something has left it.
    ResourceOwner owner{"main", 0};
    // Nodes are made directly here, with kind, text "n", owner and 0, so no resources are used and
    // the page cap of 1024 is not reached first.
    auto node = [&](PageMenuKind kind) { return std::make_shared<PageMenuNode>(kind, "n", owner, 0); };
    auto top = node(PageMenuKind::Menu);
    auto half = node(PageMenuKind::Submenu);
    // entries counts the nodes below a node, not the node itself: top with half counts 1.
    ASSERT_TRUE(top->insert(0, half).ok());
    // 4095 items under half bring top to 1 + 4095 = 4096 entries.
    for (std::size_t i = 1; i < MAX_MENU_ENTRIES; ++i)
      ASSERT_TRUE(half->insert(half->children().size(), node(PageMenuKind::Normal)).ok()) << i;
    EXPECT_EQ(top->entries(), MAX_MENU_ENTRIES);
    const std::string too_many = "a menu may hold at most 4096 entries";
    // Adding below half is checked against the whole tree's count, not only half's.
    EXPECT_EQ(half->insert(0, node(PageMenuKind::Normal)).error(), too_many);
    auto pair = node(PageMenuKind::Submenu);
    ASSERT_TRUE(pair->insert(0, node(PageMenuKind::Normal)).ok());
    // pair brings two nodes, itself and its child, so it is refused when no room is left.
    EXPECT_EQ(top->insert(0, pair).error(), too_many);
    // remove_at hands back the removed node, leaving top at 4095.
    auto out = half->remove_at(0);
    ASSERT_TRUE(out);
    EXPECT_EQ(top->entries(), MAX_MENU_ENTRIES - 1);
    EXPECT_EQ(top->insert(0, pair).error(), too_many);  // two more do not fit in one place
    // One node fits in the one free place, bringing top back to 4096.
    EXPECT_TRUE(top->insert(0, out).ok());
    // A tree that lets a subtree go counts it no more, down to the nodes below it.
    ASSERT_TRUE(top->remove(*half));
    EXPECT_EQ(top->entries(), 1u);
    // half keeps its own 4094 children, and its parent is cleared.
    EXPECT_EQ(half->entries(), MAX_MENU_ENTRIES - 2);
    EXPECT_EQ(half->parent(), nullptr);
    (void)ctx;
  });
}

// menu_text cuts texts to 256 characters, never inside one, and every text a page sets in a menu
// goes through the cut.
TEST(PageMenus, TextsAreCutBetweenCharacters) {
  const std::string e_acute = "\xc3\xa9", smile = "\xf0\x9f\x98\x80";
  // Repeats piece n times, to build texts of known character counts.
  auto times = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Each case gives a text and how menu_text shows it.
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {times("a", 256), times("a", 256)},
      {times("a", 257), times("a", 256)},
      {times("a", 200000), times("a", 256)},
      {times(e_acute, 300), times(e_acute, 256)},
      {times("a", 255) + smile + "b", times("a", 255) + smile},
      {"ok\xff" "fine", "ok\xef\xbf\xbd" "fine"},  // an ill-formed byte shows as U+FFFD
      {"", ""},
  };
  // The failure message gives the input's length in bytes, since the texts are too long to print.
  for (const auto& c : cases) EXPECT_EQ(menu_text(c.text), c.shown) << c.text.size();

  // Every text a page sets in a menu: item texts (made or set), submenu titles in the bar, the
  // About item's description.
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    // 600 characters, over the 256 cap, given as title, item text and About name; the credits get
    // 5000.
    const std::string long_text = times("W", 600);
    auto made = h.call("main", "plugin:menu|new", json{
        {"kind", "Menu"},
        {"options", json{{"items", json::array({json{
            {"text", long_text},
            {"items", json::array({json{{"id", "long"}, {"text", long_text}},
                                   json{{"item", json{{"About", json{{"name", long_text},
                                                                     {"credits", times("c", 5000)}}}}}}})}}})}}}});
    json menu = rid_of(made);
    ASSERT_EQ(json_of(h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", menu}})), json(nullptr));
    const auto& bar = h.backend->app_menu()->submenus;
    ASSERT_EQ(bar.size(), 1u);
    // The submenu title is cut like an item text.
    EXPECT_EQ(bar[0].title, times("W", 256));
    EXPECT_EQ(bar[0].entries.at(0).label, times("W", 256));
    EXPECT_EQ(bar[0].entries.at(1).about.name, times("W", 256));
    // The About credits are cut at 4096 characters, not 256.
    EXPECT_EQ(bar[0].entries.at(1).about.credits, times("c", 4096));
    auto item = json_of(h.call("main", "plugin:menu|get", json{{"rid", menu}, {"id", "long"}}))[0];
    ASSERT_EQ(json_of(h.call("main", "plugin:menu|set_text", json{{"rid", item}, {"text", times(e_acute, 1000)}})),
              json(nullptr));
    // Texts set later are cut too: 1000 pieces are read back as 256.
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|text", json{{"rid", item}})), times(e_acute, 256));
  });
}

// A bar of ten titles of 100 items each, with shortcuts, replaces the program's bar and is taken
// down again, first by closing it and then with its document.
TEST(PageMenus, ABarOfManyEntriesIsSetAndTakenDown) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    // Installs the program's own bar, whose "App" title marks that it is back.
    ASSERT_TRUE(install_app_menu(ctx, {*SubmenuBuilder(ctx, "App").item(make_menu_item(ctx, "own", "Own", true, "")).build()}).ok());
    // Nearly as many entries as a page may make: 10 titles of 100 items with shortcuts.
    auto build = [&] {
      json titles = json::array();
      for (int t = 0; t < 10; ++t) {
        json entries = json::array();
        for (int i = 0; i < 100; ++i)
          entries.push_back(json{{"id", "i" + std::to_string(t * 100 + i)}, {"text", "Item"},
                                 {"accelerator", "Ctrl+Shift+F" + std::to_string(1 + i % 12)}});
        titles.push_back(json{{"text", "T" + std::to_string(t)}, {"items", entries}});
      }
      return rid_of(h.call("main", "plugin:menu|new", json{{"kind", "Menu"}, {"options", json{{"items", titles}}}}));
    };
    auto entries_in_bar = [&] {
      std::size_t n = 0;
      for (const auto& s : h.backend->app_menu()->submenus) n += s.entries.size();
      return n;
    };
    auto own_back = [&] {
      // Waits for the asynchronous return of the program's bar and answers whether it came.
      return h.backend->run_until([&] { return h.backend->app_menu()->submenus.at(0).title == "App"; });
    };
    // Set, then taken down by closing it; set again, then taken down with its document.
    for (int round = 0; round < 2; ++round) {
      json menu = build();
      ASSERT_EQ(json_of(h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", menu}})), json(nullptr));
      EXPECT_EQ(h.backend->app_menu()->submenus.size(), 10u);
      // All 1000 items reach the bar, none lost.
      EXPECT_EQ(entries_in_bar(), 1000u);
      if (round == 0) {
        ASSERT_EQ(json_of(h.call("main", "plugin:resources|close", json{{"rid", menu}})), json(nullptr));
        EXPECT_TRUE(own_back());
      }
      resource_table(ctx)->drop_window("main");
      EXPECT_TRUE(own_back());
    }
  });
}

// Only the latest popup stays open; closing a popup's menu or dropping its document takes down
// that popup but no other.
TEST(PageMenus, OnePopupAtATimeClosedWithItsMenuAndDocument) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    auto menu_of = [&](const char* id) {
      return rid_of(h.call("main", "plugin:menu|new",
                           json{{"kind", "Menu"}, {"options", json{{"items", json::array({json{{"id", id}, {"text", id}}})}}}}));
    };
    // Shows the menu as a popup with no position.
    auto popup = [&](const json& rid) {
      return json_of(h.call("main", "plugin:menu|popup", json{{"rid", rid}, {"at", nullptr}}));
    };
    // The first entry's label of the popup on show, or "none" when there is none.
    auto shown = [&]() -> std::string {
      const auto& p = h.backend->popup();
      return p ? p->entries.at(0).label : "none";
    };
    json a = menu_of("a"), b = menu_of("b");
    ASSERT_EQ(popup(a), json(nullptr));
    // b's popup replaces a's.
    ASSERT_EQ(popup(b), json(nullptr));
    EXPECT_EQ(shown(), "b");
    // The menu of a popup that another replaced goes without closing the one now open.
    h.call("main", "plugin:resources|close", json{{"rid", a}});
    // a's popup was replaced, so closing a leaves b's popup open.
    EXPECT_EQ(shown(), "b");
    h.call("main", "plugin:resources|close", json{{"rid", b}});
    EXPECT_EQ(shown(), "none");
    // Its document goes.
    json c = menu_of("c");
    ASSERT_EQ(popup(c), json(nullptr));
    EXPECT_EQ(shown(), "c");
    resource_table(ctx)->drop_window("main");
    // Dropping main's resources closes the popup of its menu c.
    EXPECT_EQ(shown(), "none");
  });
}

// Predefined items with nothing to act on on this desktop stay disabled whatever the page asks;
// Hide is the one of the four that works.
TEST(PageMenus, PredefinedItemsWithoutACounterpartHereStayDisabled) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    json items = json::array();
    // Four predefined items in one "App" submenu: three without a counterpart here, then Hide.
    for (const char* name : {"Services", "HideOthers", "ShowAll", "Hide"}) items.push_back(json{{"item", name}});
    json menu = rid_of(h.call("main", "plugin:menu|new", json{
        {"kind", "Menu"}, {"options", json{{"items", json::array({json{{"text", "App"}, {"items", items}}})}}}}));
    json app = json_of(h.call("main", "plugin:menu|items", json{{"rid", menu}}))[0][0];
    auto made = json_of(h.call("main", "plugin:menu|items", json{{"rid", app}}));
    ASSERT_EQ(made.size(), 4u);
    // The page may ask for them enabled; the bar still shows them disabled, and they cannot be
    // chosen. Hide works here and stays enabled.
    for (const auto& item : made) {
      // Asks every item to be enabled, then reads back which ones are.
      h.call("main", "plugin:menu|set_enabled", json{{"rid", item[0]}, {"enabled", true}});
    }
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(json_of(h.call("main", "plugin:menu|is_enabled", json{{"rid", made[i][0]}})), i == 3) << i;
    ASSERT_EQ(json_of(h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", menu}})), json(nullptr));
    const auto& entries = h.backend->app_menu()->submenus.at(0).entries;
    ASSERT_EQ(entries.size(), 4u);
    std::vector<std::pair<std::string, bool>> shown;
    for (const auto& e : entries) shown.emplace_back(e.label, e.enabled);
    // Predefined labels come from the program, such as "Hide Others"; Hide's label takes the
    // program's name.
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{
                         {"Services", false}, {"Hide Others", false}, {"Show All", false}, {"Hide Shell Test", true}}));
    // The three disabled entries cannot be chosen.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.backend->choose_menu_item("main", entries[i].id)) << entries[i].label;
  });
}

// The webview commands describe the window's one page, and the devtools toggle answers with
// nothing done.
TEST(PageView, TheWindowsPageAndNoInspector) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    // One page, labelled "main", in the window labelled "main".
    EXPECT_EQ(json_of(h.call("main", "plugin:webview|get_all_webviews")),
              json::parse(R"([{"label":"main","windowLabel":"main"}])"));
    auto size = json_of(h.call("main", "plugin:webview|webview_size"));
    // The page's size is the window's inner size.
    EXPECT_EQ(size, (json{{"width", h.backend->window("main").info.inner_width},
                          {"height", h.backend->window("main").info.inner_height}}));
    // The page sits at the window's origin, 0 and 0.
    EXPECT_EQ(json_of(h.call("main", "plugin:webview|webview_position")), (json{{"x", 0}, {"y", 0}}));
    // The toggle answers null; no inspector is opened here.
    EXPECT_EQ(json_of(h.call("main", "plugin:webview|internal_toggle_devtools")), json(nullptr));
    // An unknown label is refused with some error; only that there is one is checked.
    EXPECT_EQ(error_of(h.call("main", "plugin:webview|webview_size", json{{"label", "nope"}})).empty(), false);
  });
}

}  // namespace
}  // namespace qv::platform::test
