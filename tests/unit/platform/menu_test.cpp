// The platform's menus: accelerator texts, access-key labels, building submenus with their
// errors, installation and the listeners, and the keys GTK is given.
#include <gdk/gdkkeysyms.h>

#include "harness.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/menu.h"

namespace qv::platform::test {
namespace {

// Renders a parsed accelerator in one fixed order, whatever order the input used: Cmd, Ctrl,
// Shift, Alt, Super, then the key. An empty optional gives "none". For example, "Shift+Cmd+Z"
// parses to primary and shift with key "z", so it is spelled "Cmd+Shift+z".
std::string spelled(const std::optional<MenuAccelerator>& a) {
  if (!a) return "none";
  return std::string(a->primary ? "Cmd+" : "") + (a->control ? "Ctrl+" : "") + (a->shift ? "Shift+" : "") +
         (a->alt ? "Alt+" : "") + (a->super ? "Super+" : "") + a->key;
}

// The modifier names may come in any order and in any case, and "CommandOrControl", "Command" and
// "Option" are also read. A letter key comes back lower-case, and named keys take one spelling
// ("pagedown" gives PageDown, "Return" gives Enter). F1 to F24 are keys, while F0, F25 and F01 are
// not. A text with no key, a repeated or unknown modifier, a key of two characters, a non-ASCII
// key or a space all give no shortcut.
TEST(Menu, AcceleratorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cmd+R", "Cmd+r"},
      {"Cmd+[", "Cmd+["},
      {"Cmd+]", "Cmd+]"},
      {"Cmd+0", "Cmd+0"},
      {"Cmd+=", "Cmd+="},
      {"Cmd+-", "Cmd+-"},
      {"Cmd++", "Cmd++"},
      {"Shift+Cmd+Z", "Cmd+Shift+z"},
      {"CommandOrControl+Option+h", "Cmd+Alt+h"},
      {"Control+Command+F", "Cmd+Ctrl+f"},
      {"ctrl+shift+pagedown", "Ctrl+Shift+PageDown"},
      {"Super+Return", "Super+Enter"},
      {"F11", "F11"},
      {"Alt+F24", "Alt+F24"},
      // Unreadable: no shortcut.
      {"", "none"},
      {"Cmd+", "none"},
      {"Cmd+Cmd+R", "none"},
      {"Hyper+R", "none"},
      {"Cmd+RR", "none"},
      {"Cmd+F25", "none"},
      {"Cmd+F0", "none"},
      {"Cmd+F01", "none"},
      {"Cmd+\xc3\xa9", "none"},
      {"Cmd+ ", "none"},
  };
  // Each row's input text is streamed on a failure, so the message names the row that broke.
  for (const auto& [text, expected] : cases) EXPECT_EQ(spelled(parse_accelerator(text)), expected) << text;
}

// "&" marks the next character and becomes the mark character given, and "&&" stands for a plain
// "&". A literal mark character is doubled, so the toolkit does not read it as a mark, and a
// trailing "&" is dropped. In "&_x", the "&" gives "_" and the escaped "_" gives "__", so the
// result is "___x".
TEST(Menu, AccessKeyMarksInTheToolkitsForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cu&t", "Cu_t"},        {"&Copy", "_Copy"},       {"Select &All", "Select _All"},
      {"Fish && Chips", "Fish & Chips"}, {"snake_case", "snake__case"}, {"&_x", "___x"},
      {"End&", "End"},         {"Plain", "Plain"},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(access_key_label(label, '_'), expected) << label;
}

// For GTK, the primary modifier becomes GDK_CONTROL_MASK and Alt becomes GDK_MOD1_MASK. A letter
// stays a lower-case keysym even with Shift, so "Shift+Cmd+Z" gives GDK_KEY_z with control and
// shift.
TEST(Menu, GtkGetsTheKeysOfTheAccelerators) {
  struct Case {
    const char* text;
    guint key;
    int mods;
  };
  const Case cases[] = {
      {"Cmd+R", GDK_KEY_r, GDK_CONTROL_MASK},
      {"Cmd+[", GDK_KEY_bracketleft, GDK_CONTROL_MASK},
      {"Cmd+]", GDK_KEY_bracketright, GDK_CONTROL_MASK},
      {"Cmd+0", GDK_KEY_0, GDK_CONTROL_MASK},
      {"Cmd+=", GDK_KEY_equal, GDK_CONTROL_MASK},
      {"Cmd+-", GDK_KEY_minus, GDK_CONTROL_MASK},
      {"Shift+Cmd+Z", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+Cmd+H", GDK_KEY_h, GDK_CONTROL_MASK | GDK_MOD1_MASK},
      {"F11", GDK_KEY_F11, 0},
      {"Cmd+PageUp", GDK_KEY_Page_Up, GDK_CONTROL_MASK},
  };
  for (const auto& c : cases) {
    guint key = 0;
    GdkModifierType mods{};
    // Every text in this table must parse, because the optional is dereferenced. The ASSERT ends
    // the test at the first text that GTK is not given.
    ASSERT_TRUE(gtk_accelerator_of(*parse_accelerator(c.text), &key, &mods)) << c.text;
    EXPECT_EQ(key, c.key) << c.text;
    // The masks are compared as int, so a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(mods), c.mods) << c.text;
  }
  // A bare arrow key is no accelerator for GTK: the item gets none.
  guint key = 0;
  GdkModifierType mods{};
  EXPECT_FALSE(gtk_accelerator_of(*parse_accelerator("Up"), &key, &mods));
}

TEST(Menu, SubmenuErrorsAndInstallation) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    // The arguments are id, label, enabled and accelerator text. An empty id fails at once, before
    // any submenu is built.
    auto empty = make_menu_item(ctx, "", "Nameless", true, "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "a menu item needs an id");
    // The first error in item order is the submenu's.
    SubmenuBuilder broken(ctx, "Broken");
    // Each item's result is kept as it is, and the errors come out only at build(). The
    // "standard:" ids are refused, and that error comes before the empty id's error.
    broken.item(make_menu_item(ctx, "fine", "Fine", true, "Cmd+F"))
        .item(make_menu_item(ctx, "standard:quit", "Mine", true, ""))
        .item(make_menu_item(ctx, "", "Nameless", true, ""));
    auto built = broken.build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "the menu item id standard:quit is reserved for the window shell's own items");

    // The title keeps its "&" in the installed model (see the check on "&File" below). "open" is
    // disabled, and its "Cmd+O" comes back as "Cmd+o".
    SubmenuBuilder a(ctx, "&File");
    a.item(make_menu_item(ctx, "open", "&Open", false, "Cmd+O")).separator();
    SubmenuBuilder b(ctx, "Edit");
    b.item(make_menu_item(ctx, "open", "Open again", true, "nonsense"));
    // Ids must be unique across all the submenus, not only within one. The whole install is
    // refused, so no app menu is set at all.
    auto twice = install_app_menu(ctx, {*a.build(), *b.build()});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "the menu item id open is used twice");
    EXPECT_FALSE(h.backend->app_menu().has_value());

    SubmenuBuilder c(ctx, "Edit");
    c.item(make_menu_item(ctx, "paste-plain", "Paste Plain", true, "nonsense"))
        .item(make_standard_menu_item(ctx, StandardMenuItem::Copy));
    // The builder "a" is built a second time here. The item's unreadable "nonsense" accelerator
    // does not fail it: the item just gets no shortcut.
    ASSERT_TRUE(install_app_menu(ctx, {*a.build(), *c.build()}).ok());
    const auto& menu = *h.backend->app_menu();
    ASSERT_EQ(menu.submenus.size(), 2u);
    EXPECT_EQ(menu.submenus[0].title, "&File");
    // Each submenu gets an id of its own under the reserved prefix, so it cannot clash with a
    // custom item's id.
    EXPECT_NE(menu.submenus[0].id, menu.submenus[1].id);
    EXPECT_TRUE(menu.submenus[0].id.starts_with(RESERVED_MENU_ID_PREFIX));
    const MenuEntry& open = menu.submenus[0].entries[0];
    EXPECT_FALSE(open.enabled);
    EXPECT_EQ(spelled(open.accelerator), "Cmd+o");
    EXPECT_EQ(menu.submenus[0].entries[1].kind, MenuEntry::Kind::Separator);
    EXPECT_FALSE(menu.submenus[1].entries[0].accelerator.has_value());  // unreadable: no shortcut

    // Listeners hear the custom items only; a disabled item cannot be chosen.
    std::vector<std::string> heard;
    // Two listeners are registered, and each one hears every custom choice in registration order.
    listen_menu_events(ctx, [&](const AppContext&, const std::string& id) { heard.push_back("1 " + id); });
    listen_menu_events(ctx, [&](const AppContext&, const std::string& id) { heard.push_back("2 " + id); });
    h.backend->create_test_window("main", "https://example.com/");
    // Choosing an enabled item returns true, including the standard Copy item. Copy goes to no
    // listener, and the disabled "open" returns false and is heard by none.
    EXPECT_TRUE(h.backend->choose_menu_item("main", "paste-plain"));
    EXPECT_TRUE(h.backend->choose_menu_item("main", "standard:copy"));
    EXPECT_FALSE(h.backend->choose_menu_item("main", "open"));
    EXPECT_EQ(heard, (std::vector<std::string>{"1 paste-plain", "2 paste-plain"}));
  });
}

// Menu choices reach their listeners among the application's event listeners: a page that
// emits their event, to the application or to every window, is refused and is heard by none.
TEST(Menu, PagesCannotRaiseMenuChoices) {
  Harness h;
  h.run([&](const AppContext& ctx) {
    std::vector<std::string> heard;
    listen_menu_events(ctx, [&](const AppContext&, const std::string& id) { heard.push_back(id); });
    h.backend->create_test_window("main", "https://example.com/");
    // Both the emit to the application and the emit_to any window name the menu's own event. Each
    // one must be refused with the same error.
    const std::pair<const char*, json> emits[] = {
        {"plugin:event|emit", json{{"event", MENU_CHOICE_EVENT}, {"payload", "open"}}},
        {"plugin:event|emit_to", json{{"target", {{"kind", "Any"}}}, {"event", MENU_CHOICE_EVENT}, {"payload", "open"}}},
    };
    for (const auto& [cmd, args] : emits) {
      EXPECT_EQ(error_of(h.call("main", cmd, args)), std::string("invalid event name `") + MENU_CHOICE_EVENT + "`")
          << cmd;
    }
    // Any queued work runs before the check, so an emit that slipped through would already have
    // reached the listener.
    h.backend->run_pending();
    EXPECT_TRUE(heard.empty());

    // A custom item chosen in the menu is heard once.
    SubmenuBuilder file(ctx, "File");
    file.item(make_menu_item(ctx, "open", "Open", true, ""));
    ASSERT_TRUE(install_app_menu(ctx, {*file.build()}).ok());
    EXPECT_TRUE(h.backend->choose_menu_item("main", "open"));
    EXPECT_EQ(heard, std::vector<std::string>{"open"});
  });
}

}  // namespace
}  // namespace qv::platform::test
