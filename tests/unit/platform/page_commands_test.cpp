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

constexpr const char* PAGE = "https://app.example/";

RgbaImage checker(std::uint32_t w, std::uint32_t h) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t v = ((x + y) % 2) ? 255 : 0;
      img.rgba.insert(img.rgba.end(), {v, std::uint8_t(x * 7), std::uint8_t(y * 11), std::uint8_t(128 + x)});
    }
  return img;
}

// The picture in another format, written by gdk-pixbuf.
void save_as(const RgbaImage& img, const std::filesystem::path& path, const char* type) {
  GdkPixbuf* p = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                          int(img.width * 4), nullptr, nullptr);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), type, nullptr, nullptr)) << type;
  g_object_unref(p);
}

json bytes_json(const std::vector<std::uint8_t>& b) { return json(b); }

std::vector<std::uint8_t> reply_bytes(const PageReply& r) {
  EXPECT_EQ(r.kind, PageReply::Kind::Bytes) << r.error;
  return {r.bytes.begin(), r.bytes.end()};
}

TEST(PageImages, EncodedBytesRoundTripToSizeAndPixels) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    RgbaImage img = checker(5, 3);
    auto png = encode_png(img);
    ASSERT_TRUE(png.ok()) << png.error();
    // As a JSON array of bytes and as a raw bytes payload.
    for (int raw = 0; raw < 2; ++raw) {
      PageReply made = raw ? h.call("main", "plugin:image|from_bytes", *png)
                           : h.call("main", "plugin:image|from_bytes", json{{"bytes", bytes_json(*png)}});
      ASSERT_EQ(made.kind, PageReply::Kind::Json) << made.error;
      auto rid = json_of(made);
      EXPECT_EQ(json_of(h.call("main", "plugin:image|size", json{{"rid", rid}})), (json{{"width", 5}, {"height", 3}}));
      EXPECT_EQ(reply_bytes(h.call("main", "plugin:image|rgba", json{{"rid", rid}})), img.rgba);
    }
    // Raw pixels.
    auto made = h.call("main", "plugin:image|new", json{{"rgba", bytes_json(img.rgba)}, {"width", 5}, {"height", 3}});
    ASSERT_EQ(made.kind, PageReply::Kind::Json) << made.error;
    EXPECT_EQ(reply_bytes(h.call("main", "plugin:image|rgba", json{{"rid", json_of(made)}})), img.rgba);
  });
}

TEST(PageImages, FilesOfEveryCommonFormatAndNothingElse) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    auto dir = qvtest::test_home();
    RgbaImage img = checker(4, 4);
    ASSERT_TRUE(write_png(img, (dir / "a.png").string()).ok());
    save_as(img, dir / "a.jpg", "jpeg");
    save_as(img, dir / "a.ico", "ico");
    for (const char* name : {"a.png", "a.jpg", "a.ico"}) {
      auto made = h.call("main", "plugin:image|from_path", json{{"path", (dir / name).string()}});
      ASSERT_EQ(made.kind, PageReply::Kind::Json) << name << ": " << made.error;
      EXPECT_EQ(json_of(h.call("main", "plugin:image|size", json{{"rid", json_of(made)}})),
                (json{{"width", 4}, {"height", 4}})) << name;
      // Lossless formats give the pixels back as they were.
      if (std::string(name) != "a.jpg") {
        EXPECT_EQ(reply_bytes(h.call("main", "plugin:image|rgba", json{{"rid", json_of(made)}})), img.rgba) << name;
      }
    }

    // Not images, not regular files, not there: clear errors, and nothing waits on a FIFO.
    { std::ofstream(dir / "text.png") << "hello"; }
    std::filesystem::path fifo = dir / "fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
      std::string path;
      std::string starts;
    } cases[] = {
        {(dir / "text.png").string(), "the image could not be decoded: "},
        {fifo.string(), fifo.string() + " is not a regular file"},
        {dir.string(), dir.string() + " is not a regular file"},
        {(dir / "none.png").string(), "the image file " + (dir / "none.png").string() + " could not be read: "},
    };
    for (const auto& c : cases) {
      auto r = h.call("main", "plugin:image|from_path", json{{"path", c.path}});
      EXPECT_TRUE(error_of(r).starts_with(c.starts)) << c.path << ": " << error_of(r);
    }
  });
}

TEST(PageImages, SizeCapsAreRefusedBeforeDecoding) {
  // A real PNG of 5000 x 1 pixels (small when encoded), refused as soon as its size is known.
  GdkPixbuf* wide = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 5000, 1);
  gdk_pixbuf_fill(wide, 0x336699ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(wide, &buffer, &length, "png", nullptr, nullptr));
  std::vector<std::uint8_t> png(buffer, buffer + length);
  g_free(buffer);
  g_object_unref(wide);
  auto r = decode_image_bytes(png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the image is 5000x1 pixels; at most 4096x4096 are allowed");
  std::vector<std::uint8_t> too_long(MAX_ENCODED_IMAGE_BYTES + 1, 0);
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
    for (const auto& c : cases) EXPECT_EQ(error_of(h.call("main", "plugin:image|new", c.args)), c.error) << c.args;
    EXPECT_EQ(error_of(h.call("main", "plugin:image|from_bytes", json{{"bytes", json::array({1, 2, 3})}})).substr(0, 32),
              "the image could not be decoded: ");
  });
}

TEST(PageResources, ClosedOwnedAndCapped) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    h.backend->create_test_window("other", PAGE);
    json one_pixel{{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}};
    auto rid = json_of(h.call("main", "plugin:image|new", one_pixel));
    // Another window's page neither sees nor closes it.
    std::string not_found = "resource " + rid.dump() + " not found";
    EXPECT_EQ(error_of(h.call("other", "plugin:image|size", json{{"rid", rid}})), not_found);
    EXPECT_EQ(error_of(h.call("other", "plugin:resources|close", json{{"rid", rid}})), not_found);
    EXPECT_EQ(json_of(h.call("main", "plugin:resources|close", json{{"rid", rid}})), json(nullptr));
    EXPECT_EQ(error_of(h.call("main", "plugin:image|size", json{{"rid", rid}})), not_found);
    EXPECT_EQ(error_of(h.call("main", "plugin:resources|close", json{{"rid", rid}})), not_found);

    // The count cap, then room again after a close.
    std::vector<json> rids;
    for (std::size_t i = 0; i < MAX_RESOURCES_PER_DOCUMENT; ++i) {
      auto r = h.call("main", "plugin:menu|new", json{{"kind", "MenuItem"}, {"options", json{{"text", "x"}}}});
      ASSERT_EQ(r.kind, PageReply::Kind::Json) << i << ": " << r.error;
      rids.push_back(json_of(r)[0]);
    }
    EXPECT_EQ(error_of(h.call("main", "plugin:image|new", one_pixel)), "a page may hold at most 1024 resources");
    // A menu made with items that do not all fit leaves nothing behind.
    EXPECT_EQ(h.call("main", "plugin:resources|close", json{{"rid", rids[0]}}).kind, PageReply::Kind::Json);
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|new",
                              json{{"kind", "Menu"}, {"options", json{{"items", json::array({json{{"text", "a"}}})}}}})),
              "a page may hold at most 1024 resources");
    EXPECT_EQ(resource_table(ctx)->count(ResourceOwner{"main", 0}), MAX_RESOURCES_PER_DOCUMENT - 1);
    // The other window's page has room of its own.
    EXPECT_EQ(h.call("other", "plugin:image|new", one_pixel).kind, PageReply::Kind::Json);
    resource_table(ctx)->drop_window("main");

    // The byte budget: images of 4096 x 4096 (64 MiB each) fit four times, not five (pixels
    // that several images share count once).
    RgbaImage big;
    big.width = big.height = MAX_IMAGE_SIDE;
    big.rgba.assign(std::size_t(MAX_IMAGE_SIDE) * MAX_IMAGE_SIDE * 4, 7);
    auto table = resource_table(ctx);
    auto pixels = std::make_shared<const RgbaImage>(big);
    EXPECT_TRUE(table->add({"main", 0}, std::make_shared<PageImage>(pixels)).ok());
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(table->add({"main", 0}, std::make_shared<PageImage>(std::make_shared<const RgbaImage>(big))).ok());
    EXPECT_TRUE(table->add({"main", 0}, std::make_shared<PageImage>(pixels)).ok());
    auto fifth = table->add({"main", 0}, std::make_shared<PageImage>(std::make_shared<const RgbaImage>(big)));
    ASSERT_FALSE(fifth.ok());
    EXPECT_EQ(fifth.error(), "a page's resources may keep at most 268435456 bytes");
  });
}

// The script a menu item's choice runs in its page.
std::string callback(std::uint64_t channel, const std::string& id) {
  return "window.__SHELL__.__callback(" + std::to_string(channel) + ", \"" + id + "\")";
}

TEST(PageMenus, BuiltReadChangedAndTheWindowsMenuBar) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    ASSERT_TRUE(install_app_menu(ctx, {*SubmenuBuilder(ctx, "App").item(make_menu_item(ctx, "own", "Own", true, "")).build()}).ok());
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
    json menu = json_of(made)[0];
    auto items = json_of(h.call("main", "plugin:menu|items", json{{"rid", menu}, {"kind", "Menu"}}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0][2], "Submenu");
    json file = items[0][0];
    auto save = json_of(h.call("main", "plugin:menu|get", json{{"rid", menu}, {"id", "save"}}));
    EXPECT_EQ(save[1], "save");
    EXPECT_EQ(save[2], "MenuItem");
    auto wrap = json_of(h.call("main", "plugin:menu|get", json{{"rid", file}, {"id", "wrap"}}));
    EXPECT_EQ(wrap[2], "Check");
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|text", json{{"rid", save[0]}})), "Save");
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|is_checked", json{{"rid", wrap[0]}})), true);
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
    EXPECT_EQ(bar[0].entries[3].label, "Quit Shell Test");
    ASSERT_TRUE(bar[0].entries[0].accelerator.has_value());
    EXPECT_EQ(bar[0].entries[0].accelerator->key, "s");

    // A choice reaches the page's callback with the item's id; a check item flips first.
    auto& scripts = h.backend->window("main").scripts;
    scripts.clear();
    ASSERT_TRUE(h.backend->choose_menu_item("main", bar[0].entries[0].id));
    std::string wrap_entry = bar[0].entries[2].id;
    ASSERT_TRUE(h.backend->choose_menu_item("main", wrap_entry));
    h.backend->run_until([&] { return scripts.size() >= 2; });
    EXPECT_EQ(scripts, (std::vector<std::string>{callback(42, "save"), callback(42, "wrap")}));
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|is_checked", json{{"rid", wrap[0]}})), false);

    // Changes show in the bar.
    h.call("main", "plugin:menu|set_text", json{{"rid", save[0]}, {"text", "Save All"}});
    h.call("main", "plugin:menu|set_enabled", json{{"rid", save[0]}, {"enabled", false}});
    h.call("main", "plugin:menu|append", json{{"rid", file}, {"items", json::array({json{{"id", "new"}, {"text", "New"}}})}});
    h.backend->run_until([&] { return h.backend->app_menu()->submenus[0].entries.size() == 5; });
    const auto& changed = h.backend->app_menu()->submenus[0].entries;
    ASSERT_EQ(changed.size(), 5u);
    EXPECT_EQ(changed[0].label, "Save All");
    EXPECT_FALSE(changed[0].enabled);
    EXPECT_FALSE(changed[2].checked);
    EXPECT_EQ(changed[4].label, "New");
    EXPECT_FALSE(h.backend->choose_menu_item("main", changed[0].id));
    auto gone = json_of(h.call("main", "plugin:menu|remove_at", json{{"rid", file}, {"position", 4}}));
    EXPECT_EQ(gone[1], "new");
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|remove_at", json{{"rid", file}, {"position", 9}})), json(nullptr));
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|append", json{{"rid", file}, {"items", json::array({file})}})),
              "a submenu cannot hold itself");

    // A second menu in its place answers the first; closing that one brings the own menu back.
    auto second = json_of(h.call("main", "plugin:menu|create_default", json{{"handler", 43}}));
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|set_as_app_menu", json{{"rid", second[0]}})), json_of(made));
    EXPECT_EQ(h.backend->app_menu()->submenus.size(), 4u);
    EXPECT_EQ(h.backend->app_menu()->submenus[1].title, "Edit");
    h.call("main", "plugin:resources|close", json{{"rid", second[0]}});
    h.backend->run_until([&] { return h.backend->app_menu()->submenus.at(0).title == "App"; });
    EXPECT_EQ(h.backend->app_menu()->submenus.at(0).title, "App");

    // The page's document gone takes its menu bar with it, too.
    h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", menu}});
    EXPECT_EQ(h.backend->app_menu()->submenus.at(0).title, "&File");
    resource_table(ctx)->drop_window("main");
    h.backend->run_until([&] { return h.backend->app_menu()->submenus.at(0).title == "App"; });
    EXPECT_EQ(h.backend->app_menu()->submenus.at(0).title, "App");
  });
}

TEST(PageMenus, PopupsTheTrayReadingAndRefusals) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    h.backend->create_test_window("main", PAGE);
    auto menu = json_of(h.call("main", "plugin:menu|new", json{{"kind", "Menu"}, {"handler", 7}}))[0];
    auto open = json_of(h.call("main", "plugin:menu|new", json{{"kind", "MenuItem"}, {"handler", 8},
                                                               {"options", json{{"id", "open"}, {"text", "Open"}}}}));
    json pixel{{"rgba", json::array({9, 9, 9, 255})}, {"width", 1}, {"height", 1}};
    json icon_options{{"id", "pic"}, {"text", "Picture"}, {"icon", pixel}};
    auto icon = json_of(h.call("main", "plugin:menu|new",
                               json{{"kind", "Icon"}, {"handler", 7}, {"options", icon_options}}));
    ASSERT_EQ(json_of(h.call("main", "plugin:menu|append", json{{"rid", menu}, {"items", json::array({icon, open})}})), json(nullptr));
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|prepend", json{{"rid", menu}, {"items", json{{"item", "Copy"}}}})), json(nullptr));
    auto items = json_of(h.call("main", "plugin:menu|items", json{{"rid", menu}}));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0][2], "Predefined");
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|text", json{{"rid", items[0][0]}})), "&Copy");

    // At a logical position; the choice reaches the callback its own command was given.
    ASSERT_EQ(json_of(h.call("main", "plugin:menu|popup", json{{"rid", menu}, {"kind", "Menu"}, {"window", "main"},
                                                              {"at", json{{"Logical", json{{"x", 10}, {"y", 20.5}}}}}})),
              json(nullptr));
    ASSERT_TRUE(h.backend->popup().has_value());
    EXPECT_EQ(h.backend->popup()->at, (std::optional<std::pair<double, double>>{{10.0, 20.5}}));
    ASSERT_EQ(h.backend->popup()->entries.size(), 3u);
    ASSERT_TRUE(h.backend->popup()->entries[1].icon);
    EXPECT_EQ(h.backend->popup()->entries[1].icon->rgba, (std::vector<std::uint8_t>{9, 9, 9, 255}));
    auto& scripts = h.backend->window("main").scripts;
    scripts.clear();
    ASSERT_TRUE(h.backend->choose_popup_item(page_menu_entry_id(open[0].get<std::uint64_t>())));
    h.backend->run_until([&] { return !scripts.empty(); });
    EXPECT_EQ(scripts, (std::vector<std::string>{callback(8, "open")}));
    h.call("main", "plugin:menu|popup", json{{"rid", menu}, {"at", nullptr}});
    EXPECT_EQ(h.backend->popup()->at, std::nullopt);

    // What the tray reads and how it activates an item; a watcher hears changes and the end.
    auto root = find_page_menu(ctx, {"main", 0}, menu.get<std::uint64_t>());
    ASSERT_TRUE(root);
    auto view = root->snapshot();
    ASSERT_EQ(view.children.size(), 3u);
    EXPECT_EQ(view.children[2].id, "open");
    EXPECT_EQ(view.children[0].predefined, StandardMenuItem::Copy);
    int changes = 0, ends = 0;
    watch_page_menu(ctx, root, [&](bool gone) { ++(gone ? ends : changes); });
    h.call("main", "plugin:menu|set_text", json{{"rid", open[0]}, {"text", "Open…"}});
    EXPECT_EQ(changes, 1);
    scripts.clear();
    EXPECT_TRUE(activate_page_menu_item(ctx, root, view.children[2].rid));
    EXPECT_FALSE(activate_page_menu_item(ctx, root, 999999));
    h.backend->run_until([&] { return !scripts.empty(); });
    EXPECT_EQ(scripts, (std::vector<std::string>{callback(8, "open")}));
    h.call("main", "plugin:resources|close", json{{"rid", menu}});
    EXPECT_EQ(ends, 1);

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
    auto item = json_of(h.call("main", "plugin:menu|new", json{{"kind", "MenuItem"}}))[0];
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|set_as_window_menu", json{{"rid", item}})),
              "only a Menu can be a window's menu bar");
    EXPECT_EQ(error_of(h.call("main", "plugin:menu|popup", json{{"rid", item}})),
              "resource " + item.dump() + " is not a menu");
    // Roles of another desktop: answered, nothing done.
    auto m = json_of(h.call("main", "plugin:menu|new", json{{"kind", "Submenu"}}))[0];
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|set_as_help_menu_for_nsapp", json{{"rid", m}})), json(nullptr));
    EXPECT_EQ(json_of(h.call("main", "plugin:menu|set_as_windows_menu_for_nsapp", json{{"rid", m}})), json(nullptr));
  });
}

TEST(PageView, TheWindowsPageAndNoInspector) {
  Harness h;
  h.run([&](const AppContext&) {
    h.backend->create_test_window("main", PAGE);
    EXPECT_EQ(json_of(h.call("main", "plugin:webview|get_all_webviews")),
              json::parse(R"([{"label":"main","windowLabel":"main"}])"));
    auto size = json_of(h.call("main", "plugin:webview|webview_size"));
    EXPECT_EQ(size, (json{{"width", h.backend->window("main").info.inner_width},
                          {"height", h.backend->window("main").info.inner_height}}));
    EXPECT_EQ(json_of(h.call("main", "plugin:webview|webview_position")), (json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(json_of(h.call("main", "plugin:webview|internal_toggle_devtools")), json(nullptr));
    EXPECT_EQ(error_of(h.call("main", "plugin:webview|webview_size", json{{"label", "nope"}})).empty(), false);
  });
}

}  // namespace
}  // namespace qv::platform::test
