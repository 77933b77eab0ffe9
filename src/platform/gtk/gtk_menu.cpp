#include "platform/gtk/gtk_menu.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/menu.h"
#include "platform/gtk/window_look.h"
#include "platform/page_image.h"

namespace qv::platform {

namespace {

// One key of an item: its accelerator, or one of the keys that go with it.
struct Shortcut {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  GtkWidget* item = nullptr;
};

struct Attached {
  std::shared_ptr<GtkMenus::Shared> shared;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* bar = nullptr;
  // What holds the bar above the page: it takes the window's width, whatever the bar's own.
  GtkWidget* holder = nullptr;
  std::optional<Rgba> background;
  // Every key of the bar's items. The keys are matched here rather than in a GTK accelerator
  // group: a group tells every label in it of each accelerator added or removed, so a bar of n
  // items would cost n * n to build and as much to take down; and a hidden bar (full screen)
  // would let none of them fire.
  std::vector<Shortcut> shortcuts;
};

// What an item's activation needs; copied out first, since a close request may destroy the
// window (and with it this record) while the item is being handled.
struct ItemAction {
  std::shared_ptr<GtkMenus::Shared> shared;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string id;
  bool standard = false;
  StandardMenuItem kind = StandardMenuItem::About;
  AboutDescription about;
  // A popup's own handler; none: the installed menu's.
  std::shared_ptr<MenuHandler> handler;
};

constexpr std::array<std::pair<std::string_view, guint>, 16> NAMED_KEYS = {{
    {"Up", GDK_KEY_Up},
    {"Down", GDK_KEY_Down},
    {"Left", GDK_KEY_Left},
    {"Right", GDK_KEY_Right},
    {"Home", GDK_KEY_Home},
    {"End", GDK_KEY_End},
    {"PageUp", GDK_KEY_Page_Up},
    {"PageDown", GDK_KEY_Page_Down},
    {"Insert", GDK_KEY_Insert},
    {"Delete", GDK_KEY_Delete},
    {"Backspace", GDK_KEY_BackSpace},
    {"Tab", GDK_KEY_Tab},
    {"Enter", GDK_KEY_Return},
    {"Escape", GDK_KEY_Escape},
    {"Space", GDK_KEY_space},
    {"Plus", GDK_KEY_plus},
}};

}  // namespace

const char* text_colour_on(const Rgba& c) {
  double luminance = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  return luminance < 128 ? "#ededf0" : "#2e3436";
}

struct GtkMenus::Shared {
  std::shared_ptr<const AppMenu> menu;
  MenuHandler handler;
  std::vector<Attached*> windows;
  GtkWidget* about = nullptr;  // the open About dialog
  // The open popup (one at a time) and the window it was opened over.
  GtkWidget* popup = nullptr;
  GtkWindow* popup_window = nullptr;
};

namespace {

// The largest icon not above 128 pixels, else the smallest; none for an empty list.
GdkPixbuf* about_logo(GList* icons) {
  constexpr int LOGO_SIZE = 128;
  GdkPixbuf* best = nullptr;
  for (GList* i = icons; i; i = i->next) {
    auto* p = static_cast<GdkPixbuf*>(i->data);
    if (!best) {
      best = p;
      continue;
    }
    int size = gdk_pixbuf_get_width(p), best_size = gdk_pixbuf_get_width(best);
    bool fits = size <= LOGO_SIZE, best_fits = best_size <= LOGO_SIZE;
    if ((fits && (!best_fits || size > best_size)) || (!fits && !best_fits && size < best_size)) best = p;
  }
  return best;
}

void show_about(const std::shared_ptr<GtkMenus::Shared>& shared, GtkWindow* parent,
                const AboutDescription& about) {
  if (shared->about) {
    gtk_window_present(GTK_WINDOW(shared->about));
    return;
  }
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
  const AppMenu& menu = *shared->menu;
  const std::string& name = about.name.empty() ? menu.app_name : about.name;
  const std::string& version = about.version.empty() ? menu.app_version : about.version;
  gtk_about_dialog_set_program_name(dialog, name.c_str());
  gtk_about_dialog_set_version(dialog, version.c_str());
  if (!about.copyright.empty()) gtk_about_dialog_set_copyright(dialog, about.copyright.c_str());
  if (!about.credits.empty()) gtk_about_dialog_set_comments(dialog, about.credits.c_str());
  // Attached to the window it was asked from (transient for it, closed with it) and modal to
  // it, as an application's dialogs are on this desktop.
  if (parent) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  dress_dialog_like(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The application's icon as its window shows it, at the size nearest to 128 pixels from
  // below (GTK would take the first of the list, however small); without one, no logo at all
  // (rather than the toolkit's missing-image sign).
  GList* icons = parent ? gtk_window_get_icon_list(parent) : nullptr;
  if (!icons) icons = gtk_window_get_default_icon_list();
  if (GdkPixbuf* logo = about_logo(icons)) {
    gtk_about_dialog_set_logo(dialog, logo);
  } else if (!gtk_window_get_default_icon_name()) {
    gtk_about_dialog_set_logo_icon_name(dialog, "");
  }
  g_list_free(icons);
  shared->about = GTK_WIDGET(dialog);
  std::weak_ptr<GtkMenus::Shared>* held = new std::weak_ptr<GtkMenus::Shared>(shared);
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        if (auto s = static_cast<std::weak_ptr<GtkMenus::Shared>*>(data)->lock()) s->about = nullptr;
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkMenus::Shared>*>(data); },
      GConnectFlags(0));
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void run_standard(const ItemAction& a) {
  auto edit = [&a](const char* command) { webkit_web_view_execute_editing_command(a.view, command); };
  switch (a.kind) {
    case StandardMenuItem::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case StandardMenuItem::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case StandardMenuItem::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case StandardMenuItem::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case StandardMenuItem::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case StandardMenuItem::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case StandardMenuItem::Minimize:
      gtk_window_iconify(a.window);
      break;
    case StandardMenuItem::CloseWindow:
      // The same request as the window's close button; the window's handlers decide.
      gtk_window_close(a.window);
      break;
    case StandardMenuItem::ToggleFullScreen: {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(a.window));
      bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      full ? gtk_window_unfullscreen(a.window) : gtk_window_fullscreen(a.window);
      break;
    }
    case StandardMenuItem::Hide: {
      // The application's windows; copied, since hiding runs window handlers.
      std::vector<GtkWindow*> windows;
      for (Attached* w : a.shared->windows) windows.push_back(w->window);
      for (GtkWindow* w : windows) gtk_widget_hide(GTK_WIDGET(w));
      break;
    }
    case StandardMenuItem::About:
      show_about(a.shared, a.window, a.about);
      break;
    case StandardMenuItem::Services:
    case StandardMenuItem::HideOthers:
    case StandardMenuItem::ShowAll:
    case StandardMenuItem::Quit:
      // No counterpart here (those items are shown disabled); Quit is the application's (the
      // handler ends it).
      break;
  }
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  ItemAction a = *static_cast<ItemAction*>(data);
  if (a.standard) run_standard(a);
  MenuHandler handler = a.handler ? *a.handler : a.shared->handler;
  if (handler) handler(a.id);
}

void add_css(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The bar in the window's colour; its titles light on a dark colour, dark on a light one.
void colour_bar(GtkWidget* bar, const Rgba& c) {
  char background[64];
  std::snprintf(background, sizeof background, "rgba(%u,%u,%u,%.4f)", c.r, c.g, c.b, c.a / 255.0);
  add_css(bar, std::string("menubar { background: ") + background + "; border: none; box-shadow: none; }");
  std::string title = std::string("menuitem { color: ") + text_colour_on(c) + "; }";
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* i = items; i; i = i->next) add_css(GTK_WIDGET(i->data), title);
  g_list_free(items);
}

// The keys that users expect beside an accelerator: Ctrl++ (Shift and the equals key) and the
// keypad's plus beside Ctrl+=, the keypad's minus beside Ctrl+-.
std::vector<std::pair<guint, GdkModifierType>> companion_keys(guint key, GdkModifierType mods) {
  if (mods != GDK_CONTROL_MASK) return {};
  if (key == GDK_KEY_equal) return {{GDK_KEY_plus, mods}, {GDK_KEY_KP_Add, mods}};
  if (key == GDK_KEY_minus) return {{GDK_KEY_KP_Subtract, mods}};
  return {};
}

// The label that shows an item's shortcut: the item's own, or the one beside its icon.
GtkAccelLabel* accel_label_of(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (child && GTK_IS_ACCEL_LABEL(child)) return GTK_ACCEL_LABEL(child);
  GtkAccelLabel* found = nullptr;
  if (child && GTK_IS_CONTAINER(child)) {
    GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* p = parts; p && !found; p = p->next)
      if (GTK_IS_ACCEL_LABEL(p->data)) found = GTK_ACCEL_LABEL(p->data);
    g_list_free(parts);
  }
  return found;
}

void add_keys(Attached* at, GtkWidget* item, guint key, GdkModifierType mods) {
  if (GtkAccelLabel* label = accel_label_of(item)) gtk_accel_label_set_accel(label, key, mods);
  at->shortcuts.push_back({key, mods, item});
  for (auto [k, m] : companion_keys(key, mods)) at->shortcuts.push_back({k, m, item});
}

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// What building menu items needs: the window they act on, and either the window's bar (its
// accelerators go into the bar's group) or a popup's handler.
struct Builder {
  std::shared_ptr<GtkMenus::Shared> shared;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Attached* bar = nullptr;
  std::shared_ptr<MenuHandler> handler;
};

// Menu icons at the desktop's menu size, from the entry's pixels.
constexpr int MENU_ICON_SIZE = 16;

GtkWidget* icon_widget(const RgbaImage& image, int scale) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                              static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  const int side = MENU_ICON_SIZE * scale;
  double k = std::min(double(side) / image.width, double(side) / image.height);
  int w = std::max(1, static_cast<int>(image.width * k)), h = std::max(1, static_cast<int>(image.height * k));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(scaled, scale, nullptr);
  g_object_unref(scaled);
  GtkWidget* widget = gtk_image_new_from_surface(surface);
  cairo_surface_destroy(surface);
  return widget;
}

// An item whose label may have an icon before it (GTK 3 has no such item of its own).
GtkWidget* labelled_item(const Builder& b, const MenuEntry& e) {
  std::string text = access_key_label(e.label, '_');
  if (!e.icon) return gtk_menu_item_new_with_mnemonic(text.c_str());
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(box), icon_widget(*e.icon, std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(b.window)))),
                     FALSE, FALSE, 0);
  GtkWidget* label = gtk_accel_label_new("");
  gtk_label_set_text_with_mnemonic(GTK_LABEL(label), text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

void fill_menu(const Builder& b, GtkWidget* menu, const std::vector<MenuEntry>& entries);

GtkWidget* build_item(const Builder& b, const MenuEntry& e) {
  if (e.kind == MenuEntry::Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (e.kind == MenuEntry::Kind::Check) {
    item = gtk_check_menu_item_new_with_mnemonic(access_key_label(e.label, '_').c_str());
    // Before the handler is connected: setting the state activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
  } else {
    item = labelled_item(b, e);
  }
  gtk_widget_set_sensitive(item, e.enabled);
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  if (b.bar && e.accelerator && gtk_accelerator_of(*e.accelerator, &key, &mods)) add_keys(b.bar, item, key, mods);
  bool standard = e.kind == MenuEntry::Kind::Standard;
  if (e.kind == MenuEntry::Kind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    fill_menu(b, sub, e.children);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  } else {
    auto* action = new ItemAction{b.shared, b.window, b.view, e.id, standard, e.standard, e.about, b.handler};
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), action,
                          [](gpointer d, GClosure*) { delete static_cast<ItemAction*>(d); }, GConnectFlags(0));
  }
  return item;
}

void fill_menu(const Builder& b, GtkWidget* menu, const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& e : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(b, e));
}

// A title of the bar: one line, cut with an ellipsis past a few words, so that one long title
// neither hides the others nor widens the bar.
constexpr int BAR_TITLE_MAX_CHARS = 40;

GtkWidget* bar_title(const Submenu& sub) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(access_key_label(sub.title, '_').c_str());
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(top)); label && GTK_IS_LABEL(label)) {
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label), BAR_TITLE_MAX_CHARS);
  }
  gtk_widget_set_sensitive(top, sub.enabled);
  return top;
}

GtkWidget* build_bar(Attached* at) {
  const AppMenu& menu = *at->shared->menu;
  at->shortcuts.clear();
  GtkWidget* bar = gtk_menu_bar_new();
  Builder b{at->shared, at->window, at->view, at, nullptr};
  for (const Submenu& sub : menu.submenus) {
    GtkWidget* top = bar_title(sub);
    GtkWidget* items = gtk_menu_new();
    fill_menu(b, items, sub.entries);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  if (at->background) colour_bar(bar, *at->background);
  gtk_widget_show_all(bar);
  return bar;
}

// The wheel over a bar wider than its window moves the titles sideways, either way it turns.
gboolean on_bar_scroll(GtkWidget* holder, GdkEventScroll* event, gpointer) {
  GtkAdjustment* adj = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(holder));
  const double step = std::max(gtk_adjustment_get_step_increment(adj), 40.0);
  double by = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
    case GDK_SCROLL_LEFT: by = -step; break;
    case GDK_SCROLL_DOWN:
    case GDK_SCROLL_RIGHT: by = step; break;
    case GDK_SCROLL_SMOOTH: by = (event->delta_x + event->delta_y) * step; break;
  }
  gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) + by);
  return TRUE;
}

// The bar's holder: as high as the bar and as wide as the window, whatever the bar's own width,
// so that a bar of many titles never widens the window (titles past its right edge stay out of
// sight until the wheel brings them in).
GtkWidget* bar_holder() {
  GtkWidget* holder = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(holder), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(holder), GTK_SHADOW_NONE);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(holder), FALSE);
  add_css(holder, "scrolledwindow undershoot, scrolledwindow overshoot { background: none; box-shadow: none; }");
  g_signal_connect(holder, "scroll-event", G_CALLBACK(on_bar_scroll), nullptr);
  return holder;
}

void put_bar(Attached* at) {
  if (at->holder) gtk_widget_destroy(at->holder);
  at->bar = build_bar(at);
  at->holder = bar_holder();
  gtk_container_add(GTK_CONTAINER(at->holder), at->bar);
  if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(at->holder))) {
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    // The bar at its natural width (each title whole, up to its ellipsis), not squeezed to
    // its minimum.
    gtk_scrollable_set_hscroll_policy(GTK_SCROLLABLE(viewport), GTK_SCROLL_NATURAL);
  }
  gtk_widget_show_all(at->holder);
  gtk_box_pack_start(GTK_BOX(at->box), at->holder, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(at->box), at->holder, 0);
  if (is_fullscreen(at->window)) gtk_widget_hide(at->holder);
}

// The item, and the menus above it up to the bar, can be chosen.
bool can_fire(GtkWidget* item) {
  for (GtkWidget* w = item; w;) {
    if (!gtk_widget_get_sensitive(w) || !gtk_widget_get_visible(w)) return false;
    GtkWidget* parent = gtk_widget_get_parent(w);
    if (!parent || !GTK_IS_MENU(parent)) return true;
    w = gtk_menu_get_attach_widget(GTK_MENU(parent));
  }
  return false;
}

// The bar's item whose key this is. Modifiers that produced the key value (Shift for "+") do
// not count, as in GTK's own matching.
GtkWidget* shortcut_item(const Attached* at, const GdkEventKey* event) {
  if (!at->bar || at->shortcuts.empty()) return nullptr;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(at->window)));
  guint keyval = event->keyval;
  GdkModifierType consumed = GdkModifierType(0);
  gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(event->state), event->group,
                                      &keyval, nullptr, nullptr, &consumed);
  const guint mask = gtk_accelerator_get_default_mod_mask();
  const guint state = event->state & mask;
  for (const Shortcut& s : at->shortcuts) {
    if (gdk_keyval_to_lower(event->keyval) != gdk_keyval_to_lower(s.key)) continue;
    if ((state & ~static_cast<guint>(consumed)) == (static_cast<guint>(s.mods) & ~static_cast<guint>(consumed)) &&
        can_fire(s.item))
      return s.item;
  }
  return nullptr;
}

// A closed popup goes once the loop is idle: after the chosen item's activation, which follows
// the closing. Asked once, whichever way it closed.
void destroy_later(GtkWidget* menu) {
  static const char* const POSTED = "qv-destroy-posted";
  if (g_object_get_data(G_OBJECT(menu), POSTED)) return;
  g_object_set_data(G_OBJECT(menu), POSTED, GINT_TO_POINTER(1));
  g_idle_add(+[](gpointer m) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(m));
    g_object_unref(m);
    return G_SOURCE_REMOVE;
  }, g_object_ref(menu));
}

void close_open_popup(GtkMenus::Shared& shared) {
  GtkWidget* menu = shared.popup;
  if (!menu) return;
  shared.popup = nullptr;
  shared.popup_window = nullptr;
  // Ends the menu's grab of the pointer and the keyboard.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  gtk_menu_popdown(GTK_MENU(menu));
  destroy_later(menu);
}

// Full screen gives the page the whole screen: the bar goes, and comes back on leaving. A
// window that is minimized takes its popup with it.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* at = static_cast<Attached*>(data);
  if (at->holder && (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) {
    if (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) {
      gtk_widget_hide(at->holder);
    } else {
      gtk_widget_show(at->holder);
    }
  }
  if ((event->changed_mask & event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) &&
      at->shared->popup_window == at->window)
    close_open_popup(*at->shared);
  return FALSE;
}

// A window that hides takes its popup with it.
void on_window_hide(GtkWidget*, gpointer data) {
  auto* at = static_cast<Attached*>(data);
  if (at->shared->popup_window == at->window) close_open_popup(*at->shared);
}

// The desktop's key that opens the menu bar (F10 unless the settings say otherwise).
bool opens_menu_bar(GtkWidget* widget, const GdkEventKey* event) {
  gchar* accel = nullptr;
  g_object_get(gtk_widget_get_settings(widget), "gtk-menu-bar-accel", &accel, nullptr);
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  if (accel) gtk_accelerator_parse(accel, &key, &mods);
  g_free(accel);
  GdkModifierType state = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
  return key != 0 && gdk_keyval_to_lower(event->keyval) == gdk_keyval_to_lower(key) && state == mods;
}

// The page sees a key first. The web view takes every key it is given and answers later: a
// key the page leaves alone comes back through the window once more, and the web view then
// lets it pass; only then do the menu's accelerators, mnemonics and the menu-bar key see it.
// Keys for other widgets (an open menu, say) take GTK's usual way.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* at = static_cast<Attached*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  GtkWidget* focus = gtk_window_get_focus(window);
  if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) {
    // Another widget has the focus: the bar's keys first, as GTK's accelerators would be.
    GtkWidget* item = shortcut_item(at, event);
    if (item) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return item != nullptr;
  }
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (GtkWidget* item = shortcut_item(at, event)) {
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return TRUE;
  }
  if (!gtk_window_activate_key(window, event) && at->bar && gtk_widget_get_visible(at->bar) &&
      opens_menu_bar(widget, event)) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(at->bar));
    if (items) gtk_widget_mnemonic_activate(GTK_WIDGET(items->data), FALSE);
    g_list_free(items);
  }
  // Handled either way: the default handler would hand the key to the page a second time.
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* at = static_cast<Attached*>(data);
  if (at->shared->popup_window == at->window) close_open_popup(*at->shared);
  auto& list = at->shared->windows;
  list.erase(std::remove(list.begin(), list.end(), at), list.end());
  delete at;
}

}  // namespace

bool gtk_accelerator_of(const MenuAccelerator& a, guint* key, GdkModifierType* mods) {
  guint k = 0;
  if (a.key.size() == 1) {
    k = gdk_unicode_to_keyval(static_cast<unsigned char>(a.key[0]));
  } else if (a.key.size() >= 2 && a.key[0] == 'F' && a.key[1] >= '1' && a.key[1] <= '9') {
    k = gdk_keyval_from_name(a.key.c_str());
  } else {
    for (const auto& [name, value] : NAMED_KEYS)
      if (a.key == name) k = value;
  }
  if (k == 0 || k == GDK_KEY_VoidSymbol) return false;
  int m = 0;
  if (a.primary || a.control) m |= GDK_CONTROL_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  if (!gtk_accelerator_valid(k, GdkModifierType(m))) return false;
  *key = k;
  *mods = GdkModifierType(m);
  return true;
}

GtkMenus::GtkMenus() : shared_(std::make_shared<Shared>()) {}

GtkMenus::~GtkMenus() {
  // Windows that outlive the backend keep their bars but no longer reach a handler.
  shared_->handler = nullptr;
}

int GtkMenus::bar_height(GtkWindow* window) const {
  for (const Attached* at : shared_->windows) {
    if (at->window != window || !at->bar) continue;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(at->bar, &minimum, &natural);
    return natural;
  }
  return 0;
}

Result<void> GtkMenus::install(AppMenu menu, MenuHandler handler) {
  shared_->menu = std::make_shared<const AppMenu>(std::move(menu));
  shared_->handler = std::move(handler);
  for (Attached* at : shared_->windows) put_bar(at);
  return {};
}

Result<void> GtkMenus::popup(GtkWindow* window, WebKitWebView* view, std::vector<MenuEntry> entries,
                             std::optional<std::pair<double, double>> at, MenuHandler handler) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(window))) return make_error("the window is not shown");
  // One popup at a time: a new one takes the place of the one that is open.
  close_open_popup(*shared_);
  GtkWidget* menu = gtk_menu_new();
  Builder b{shared_, window, view, nullptr, std::make_shared<MenuHandler>(std::move(handler))};
  fill_menu(b, menu, entries);
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window), nullptr);
  // Gone once closed (chosen from, Escape, a click outside).
  auto* held = new std::weak_ptr<GtkMenus::Shared>(shared_);
  g_signal_connect_data(
      menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
        auto shared = static_cast<std::weak_ptr<GtkMenus::Shared>*>(data)->lock();
        if (shared && shared->popup == GTK_WIDGET(shell)) {
          shared->popup = nullptr;
          shared->popup_window = nullptr;
        }
        destroy_later(GTK_WIDGET(shell));
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkMenus::Shared>*>(data); },
      GConnectFlags(0));
  shared_->popup = menu;
  shared_->popup_window = window;
  // The position within the window: the page's point, or where the pointer is.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (at) {
    int vx = 0, vy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &vx, &vy);
    x = vx + static_cast<int>(at->first);
    y = vy + static_cast<int>(at->second);
  } else if (pointer) {
    gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  }
  GdkRectangle rect{x, y, 1, 1};
  // A page's command comes without an input event of its own; the menu's grab then takes the
  // pointer as of now.
  GdkEvent* trigger = gtk_get_current_event();
  if (!trigger) {
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = GDK_CURRENT_TIME;
    if (pointer) gdk_event_set_device(trigger, pointer);
  }
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  return {};
}

void GtkMenus::close_popup() { close_open_popup(*shared_); }

GtkWidget* GtkMenus::attach(GtkWindow* window, WebKitWebView* view, const std::optional<Rgba>& background) {
  auto* at = new Attached;
  at->background = background;
  at->shared = shared_;
  at->window = window;
  at->view = view;
  at->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(at->box), GTK_WIDGET(view), TRUE, TRUE, 0);
  if (shared_->menu) put_bar(at);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), at);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), at);
  g_signal_connect(window, "hide", G_CALLBACK(on_window_hide), at);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), at);
  shared_->windows.push_back(at);
  gtk_widget_show(at->box);
  return at->box;
}

}  // namespace qv::platform
