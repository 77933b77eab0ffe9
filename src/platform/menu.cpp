/*
 * Builds menu entries and installs the application menu on the backend. Standard items come from a
 * fixed table, and custom items get checked ids and parsed shortcuts. SubmenuBuilder assembles
 * entries and keeps the first error it meets. install_app_menu rejects duplicate ids, gives each
 * submenu a reserved id and keeps a copy in per-application state so that restore_app_menu can
 * install it again. It hands the backend a handler that quits on the Quit item, ignores other
 * reserved ids and passes custom ids to the listeners registered by listen_menu_events.
 */
#include "platform/menu.h"

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>

#include "platform/app.h"
#include "platform/events.h"
#include "platform/resources.h"
#include "support/text.h"
#include "platform/runtime.h"

namespace qv::platform {
namespace {

struct StandardSpec {
  StandardMenuItem kind;
  std::string_view id;  // after RESERVED_MENU_ID_PREFIX
  std::string_view label;
  std::string_view accelerator;  // empty: none
  // False for an item whose work has no counterpart on this desktop: it stays in its menu with
  // its text and shortcut, shown disabled.
  bool works_here = true;
};

// Labels, shortcuts and ids of the standard items. Full screen takes the desktop's own F11
// (Ctrl+F is the page's find); Hide Others keeps its Alt form of the command shortcut. This
// desktop offers no services to an application, and hiding or showing other applications'
// windows is the window manager's business.
constexpr std::array<StandardSpec, 15> STANDARD_ITEMS = {{
    {StandardMenuItem::About, "about", "About {}", ""},
    {StandardMenuItem::Services, "services", "Services", "", false},
    {StandardMenuItem::Hide, "hide", "Hide {}", "Cmd+H"},
    {StandardMenuItem::HideOthers, "hide-others", "Hide Others", "Alt+Cmd+H", false},
    {StandardMenuItem::ShowAll, "show-all", "Show All", "", false},
    {StandardMenuItem::Quit, "quit", "Quit {}", "Cmd+Q"},
    {StandardMenuItem::Undo, "undo", "Undo", "Cmd+Z"},
    {StandardMenuItem::Redo, "redo", "Redo", "Shift+Cmd+Z"},
    {StandardMenuItem::Cut, "cut", "Cu&t", "Cmd+X"},
    {StandardMenuItem::Copy, "copy", "&Copy", "Cmd+C"},
    {StandardMenuItem::Paste, "paste", "&Paste", "Cmd+V"},
    {StandardMenuItem::SelectAll, "select-all", "Select &All", "Cmd+A"},
    {StandardMenuItem::ToggleFullScreen, "toggle-full-screen", "Toggle Full Screen", "F11"},
    {StandardMenuItem::Minimize, "minimize", "&Minimize", "Cmd+M"},
    {StandardMenuItem::CloseWindow, "close-window", "C&lose Window", "Cmd+W"},
}};

// A linear search over the table; a kind that has no row ends the program instead of returning an
// error.
const StandardSpec& spec_of(StandardMenuItem kind) {
  for (const auto& s : STANDARD_ITEMS)
    if (s.kind == kind) return s;
  fatal_error("a standard menu item without a description");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Named keys by their lower-case spellings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> NAMED_KEYS = {{
    {"up", "Up"},         {"down", "Down"},         {"left", "Left"},
    {"right", "Right"},   {"home", "Home"},         {"end", "End"},
    {"pageup", "PageUp"}, {"pagedown", "PageDown"}, {"insert", "Insert"},
    {"delete", "Delete"}, {"backspace", "Backspace"}, {"tab", "Tab"},
    {"enter", "Enter"},   {"return", "Enter"},      {"escape", "Escape"},
    {"esc", "Escape"},    {"space", "Space"},       {"plus", "Plus"},
    {"arrowup", "Up"},    {"arrowdown", "Down"},    {"arrowleft", "Left"},
    {"arrowright", "Right"},
}};

// A single printable non-space ASCII character is lowercased ("A" becomes "a"). Longer text is
// matched case-insensitively against NAMED_KEYS ("ESC" becomes "Escape"). Failing that, it is
// tried as a function key, and any other text yields nothing.
std::optional<std::string> read_key(std::string_view text) {
  if (text.size() == 1) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x21 || c > 0x7e) return std::nullopt;
    return std::string(1, static_cast<char>(std::tolower(c)));
  }
  std::string key = lower(text);
  for (const auto& [spelling, name] : NAMED_KEYS)
    if (key == spelling) return std::string(name);
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(key[i]))) return std::nullopt;
      n = n * 10 + (key[i] - '0');
    }
    if (key[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

// The application's own menu as install_app_menu last installed it.
struct InstalledAppMenu {
  std::mutex m;
  std::optional<AppMenu> menu;
  MenuHandler handler;
};

// seen spans all submenus, so an id used once in each of two submenus still counts as a duplicate.
// twice keeps only the first repeated id. Separators are skipped, so their ids are never compared.
void collect_ids(const std::vector<Submenu>& submenus, std::set<std::string>& seen,
                 std::optional<std::string>& twice) {
  for (const auto& sub : submenus) {
    for (const auto& e : sub.entries) {
      if (e.kind == MenuEntry::Kind::Separator) continue;
      if (!seen.insert(e.id).second && !twice) twice = e.id;
    }
  }
}

}  // namespace

// A '+' closes a part only when that part is non-empty. "Shift+Cmd+Z" splits into Shift, Cmd and
// Z, and "Cmd++" splits into Cmd and "+". Empty text or a trailing "+" after a modifier ("Cmd+")
// gives nothing.
std::optional<MenuAccelerator> parse_accelerator(std::string_view text) {
  MenuAccelerator acc;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // "+" as the key itself ("Cmd++") is the last part.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && i > start) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start >= text.size()) return std::nullopt;
  parts.push_back(text.substr(start));
  // Every part except the last must be a modifier. An unknown name or a flag set twice, including
  // through an alias as in "Cmd+Command+X", rejects the whole shortcut.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    bool* flag = nullptr;
    if (m == "cmd" || m == "command" || m == "cmdorctrl" || m == "commandorcontrol") flag = &acc.primary;
    else if (m == "ctrl" || m == "control") flag = &acc.control;
    else if (m == "shift") flag = &acc.shift;
    else if (m == "alt" || m == "option") flag = &acc.alt;
    else if (m == "super" || m == "meta") flag = &acc.super;
    if (!flag || *flag) return std::nullopt;  // unknown or given twice
    *flag = true;
  }
  auto key = read_key(parts.back());
  if (!key) return std::nullopt;
  acc.key = std::move(*key);
  return acc;
}

// '&' makes the next character the access key, written after marker. "&&" is a literal '&', a
// literal marker is doubled so it does not read as one, and a lone trailing '&' is dropped. With
// marker '_', "Cu&t" becomes "Cu_t" and "Save_As" becomes "Save__As".
std::string access_key_label(std::string_view label, char marker) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '&') {
      if (i + 1 >= label.size()) break;
      char next = label[++i];
      if (next == '&') {
        out.push_back('&');
      } else {
        out.push_back(marker);
        if (next == marker) out.push_back(marker);
        out.push_back(next);
      }
    } else if (c == marker) {
      out.append(2, marker);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool standard_menu_item_works_here(StandardMenuItem kind) { return spec_of(kind).works_here; }

std::string standard_menu_item_id(StandardMenuItem kind) {
  return std::string(RESERVED_MENU_ID_PREFIX) + std::string(spec_of(kind).id);
}

// The empty-id and reserved-prefix checks keep custom ids apart from the ids given to standard
// items and submenus. An accelerator that fails to parse, or an empty one, leaves the item with no
// shortcut and no error.
Result<MenuEntry> make_menu_item(const AppContext&, std::string id, std::string text, bool enabled,
                                 std::string_view accelerator) {
  if (id.empty()) return make_error(MENU_ITEM_WITHOUT_ID);
  if (id.starts_with(RESERVED_MENU_ID_PREFIX)) return make_error(format_text(MENU_ID_RESERVED, {id}));
  MenuEntry e;
  e.kind = MenuEntry::Kind::Item;
  e.id = std::move(id);
  e.label = std::move(text);
  e.enabled = enabled;
  e.accelerator = parse_accelerator(accelerator);
  return e;
}

// The "{}" in the table label is filled with the product name, so "Quit {}" names the application.
// enabled follows works_here, so Services, Hide Others and Show All are always disabled.
Result<MenuEntry> make_standard_menu_item(const AppContext& ctx, StandardMenuItem kind,
                                          AboutDescription about) {
  const StandardSpec& spec = spec_of(kind);
  MenuEntry e;
  e.kind = MenuEntry::Kind::Standard;
  e.standard = kind;
  e.id = standard_menu_item_id(kind);
  e.label = format_text(spec.label, {app_settings(ctx).product_name});
  e.enabled = spec.works_here;
  e.accelerator = parse_accelerator(spec.accelerator);
  e.about = std::move(about);
  return e;
}

SubmenuBuilder::SubmenuBuilder(const AppContext& ctx, std::string title) : ctx_(ctx) {
  submenu_.title = std::move(title);
}

// Only the first failed entry's error is kept. Later good entries are still appended, but build()
// reports that error.
SubmenuBuilder& SubmenuBuilder::item(Result<MenuEntry> entry) {
  if (!entry.ok()) {
    if (!error_) error_ = entry.error();
  } else {
    submenu_.entries.push_back(std::move(entry).value());
  }
  return *this;
}

SubmenuBuilder& SubmenuBuilder::separator() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Separator;
  submenu_.entries.push_back(std::move(e));
  return *this;
}

// Returns a copy, so the builder keeps its entries and build() can be called again.
Result<Submenu> SubmenuBuilder::build() {
  if (error_) return make_error(*error_);
  return submenu_;
}

bool quit_if_chosen(const AppContext& ctx, std::string_view item_id) {
  if (item_id != standard_menu_item_id(StandardMenuItem::Quit)) return false;
  exit_app(ctx);
  return true;
}

AppMenu make_app_menu(const AppContext& ctx, std::vector<Submenu> submenus) {
  AppMenu menu;
  menu.submenus = std::move(submenus);
  menu.app_name = app_settings(ctx).product_name;
  menu.app_version = app_settings(ctx).version;
  return menu;
}

// Ids are checked before anything is stored, so a duplicate leaves the earlier installed menu in
// place. Submenu ids are numbered from 1 and overwrite any ids the caller set.
Result<void> install_app_menu(const AppContext& ctx, std::vector<Submenu> submenus) {
  std::set<std::string> seen;
  std::optional<std::string> twice;
  collect_ids(submenus, seen, twice);
  if (twice) return make_error(format_text(MENU_ID_TWICE, {*twice}));
  for (std::size_t i = 0; i < submenus.size(); ++i) {
    submenus[i].id = std::string(RESERVED_MENU_ID_PREFIX) + "submenu-" + std::to_string(i + 1);
  }
  AppMenu menu = make_app_menu(ctx, std::move(submenus));
  // The backend keeps the handler for as long as the menu: a weak handle, so that the menu
  // does not keep the application alive.
  std::weak_ptr<detail::AppCore> weak = ctx.core_ptr();
  // Quit exits the application. Other reserved ids, those of standard items and submenus, reach no
  // listener, and only custom ids are announced as MENU_CHOICE_EVENT.
  MenuHandler handler = [weak](const std::string& id) {
    auto core = weak.lock();
    if (!core) return;
    AppContext app(core);
    if (quit_if_chosen(app, id) || id.starts_with(RESERVED_MENU_ID_PREFIX)) return;
    notify_app_listeners(app, MENU_CHOICE_EVENT, id);
  };
  {
    auto installed = app_state<InstalledAppMenu>(ctx);
    std::lock_guard lk(installed->m);
    installed->menu = menu;
    installed->handler = handler;
  }
  // The lambda captures by reference and moves the locals into the backend; this is done only
  // after the copies above are kept.
  return with_backend<void>(ctx, [&menu, &handler](Backend& b) -> Result<void> {
    return b.set_app_menu(std::move(menu), std::move(handler));
  });
}

// When nothing was installed, an empty AppMenu and a handler that does nothing are sent, so the
// backend never gets an empty handler.
Result<void> restore_app_menu(const AppContext& ctx) {
  auto installed = app_state<InstalledAppMenu>(ctx);
  AppMenu menu;
  MenuHandler handler;
  {
    std::lock_guard lk(installed->m);
    if (installed->menu) menu = *installed->menu;
    handler = installed->handler;
  }
  if (!handler) handler = [](const std::string&) {};
  return with_backend<void>(ctx, [&menu, &handler](Backend& b) -> Result<void> {
    return b.set_app_menu(std::move(menu), std::move(handler));
  });
}

// Receives only the custom item ids that the installed handler passes on, and nothing once the
// application is gone.
void listen_menu_events(const AppContext& ctx, MenuEventHandler handler) {
  // Kept by the application itself: a weak handle, so that the listener does not keep it alive.
  std::weak_ptr<detail::AppCore> weak = ctx.core_ptr();
  listen_app_event(ctx, MENU_CHOICE_EVENT, [weak, handler = std::move(handler)](const std::string& id) {
    if (auto core = weak.lock()) handler(AppContext(core), id);
  });
}

}  // namespace qv::platform
