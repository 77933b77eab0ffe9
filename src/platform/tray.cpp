#include "platform/tray.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>

#include "platform/app_core.h"
#include "platform/bridge.h"
#include "platform/events.h"
#include "platform/menu.h"
#include "platform/page_image.h"
#include "platform/page_menu.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/tray_item.h"
#include "support/json.h"

namespace qv::platform {
namespace {

using Json = nlohmann::ordered_json;

// The dbusmenu form of a page menu's entries; entry ids are the nodes' rids.
std::vector<std::string> shortcut_keys(const std::optional<std::string>& text) {
  std::vector<std::string> keys;
  auto acc = text ? parse_accelerator(*text) : std::nullopt;
  if (!acc) return keys;
  if (acc->primary || acc->control) keys.push_back("Control");
  if (acc->alt) keys.push_back("Alt");
  if (acc->shift) keys.push_back("Shift");
  if (acc->super) keys.push_back("Super");
  keys.push_back(acc->key);
  return keys;
}

// A tray icon is shown at a few dozen pixels: a larger picture is kept, written and sent at
// this size on its longer side (a page's 4096 x 4096 would take seconds to write, each time).
constexpr std::uint32_t TRAY_ICON_SIDE = 256;

// A menu icon as the tray's menu sends it: PNG, at most MENU_ICON_SIDE on its longer side
// (menus show icons at a few dozen pixels; a page's large picture would make every read of the
// menu as large). Encoded once per picture and kept while the menu holds it.
constexpr std::uint32_t MENU_ICON_SIDE = 64;

class MenuIcons {
 public:
  std::shared_ptr<const std::vector<std::uint8_t>> png(const std::shared_ptr<const RgbaImage>& icon) {
    auto it = cache_.find(icon.get());
    if (it != cache_.end() && !it->second.image.expired()) {
      it->second.used = true;
      return it->second.png;
    }
    auto encoded = encode_png(*fit_image(icon, MENU_ICON_SIDE));
    auto png = encoded ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded)) : nullptr;
    cache_[icon.get()] = Cached{icon, png, true};
    return png;
  }
  // Forgets what the last build of the menu did not use.
  void sweep() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (!it->second.used || it->second.image.expired()) {
        it = cache_.erase(it);
      } else {
        it->second.used = false;
        ++it;
      }
    }
  }

 private:
  struct Cached {
    std::weak_ptr<const RgbaImage> image;
    std::shared_ptr<const std::vector<std::uint8_t>> png;
    bool used = false;
  };
  std::map<const RgbaImage*, Cached> cache_;
};

void add_entries(const PageMenuItemView& view, TrayMenuEntry& into, MenuIcons& icons) {
  for (const auto& child : view.children) {
    if (child.rid == 0 || child.rid > std::uint64_t(INT32_MAX)) continue;
    TrayMenuEntry e;
    e.id = std::int32_t(child.rid);
    e.separator = child.kind == PageMenuKind::Separator;
    e.label = access_key_label(child.text, '_');
    e.enabled = child.enabled;
    if (child.kind == PageMenuKind::Check) e.checked = child.checked;
    if (child.icon) e.icon_png = icons.png(child.icon);
    e.shortcut = shortcut_keys(child.accelerator);
    if (child.kind == PageMenuKind::Submenu || child.kind == PageMenuKind::Menu) {
      e.submenu = true;
      add_entries(child, e, icons);
    }
    into.children.push_back(std::move(e));
  }
}

// A text the page sets in the tray as it is shown: valid UTF-8, at most TRAY_TEXT_CHARS
// characters (the rest is cut).
std::string tray_text(const std::string& text) {
  std::string out = text;
  if (!g_utf8_validate(out.c_str(), static_cast<gssize>(out.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(out.c_str(), static_cast<gssize>(out.size()));
    out = valid;
    g_free(valid);
  }
  if (static_cast<std::size_t>(g_utf8_strlen(out.c_str(), static_cast<gssize>(out.size()))) > TRAY_TEXT_CHARS)
    out.resize(static_cast<std::size_t>(g_utf8_offset_to_pointer(out.c_str(), TRAY_TEXT_CHARS) - out.c_str()));
  return out;
}

// A tray icon a page made.
class TrayIcon final : public PageResource, public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(AppContext app, ResourceOwner owner, std::string id, std::uint64_t channel)
      : app_(std::move(app)), owner_(std::move(owner)), id_(std::move(id)), channel_(channel) {}
  ~TrayIcon() override { release(); }

  const std::string& id() const { return id_; }
  const ResourceOwner& owner() const { return owner_; }
  bool released() const { return released_; }

  // Makes the bus item (once the rid is known: it names the icon files).
  void start(std::uint64_t rid) {
    rid_ = rid;
    std::weak_ptr<TrayIcon> weak = weak_from_this();
    TrayItem::Handlers handlers;
    handlers.clicked = [weak](const std::string& button, std::int32_t x, std::int32_t y) {
      if (auto self = weak.lock()) self->clicked(button, x, y);
    };
    handlers.menu_chosen = [weak](std::int32_t id) {
      auto self = weak.lock();
      if (self && self->menu_) activate_page_menu_item(self->app_, self->menu_, std::uint64_t(id));
    };
    handlers.menu = [weak]() -> std::shared_ptr<const TrayMenuEntry> {
      auto self = weak.lock();
      return self ? self->menu_tree() : nullptr;
    };
    item_ = std::make_shared<TrayItem>(look(), std::move(handlers));
    item_->set_visible(true);
  }

  // The icon as the tray shows it (at most TRAY_ICON_SIDE a side), counted against the
  // document's budget before it is taken: its pixels, and their copy in the bus's pixel order.
  Result<void> set_icon(std::shared_ptr<const RgbaImage> icon) {
    icon = fit_image(icon, TRAY_ICON_SIDE);
    if (icon != icon_)
      if (auto room = resource_table(app_)->check_change(owner_, *this, icon_bytes(icon)); !room)
        return Error{room.error()};
    std::string old = icon_file_;
    icon_file_.clear();
    if (icon) {
      auto folder = icon_folder();
      if (!folder) return Error{folder.error()};
      std::string file = path_join(*folder, "tray-" + std::to_string(getpid()) + "-" + std::to_string(rid_) + "-" +
                                                std::to_string(++icon_serial_) + ".png");
      // A new name for every picture: hosts keep what they read under a name.
      if (auto w = write_png(*icon, file); !w) return Error{w.error()};
      icon_file_ = file;
    }
    if (!old.empty() && old != icon_file_) g_unlink(old.c_str());
    icon_ = std::move(icon);
    update();
    return {};
  }
  Result<void> set_temp_dir(std::optional<std::string> folder) {
    if (folder && (folder->empty() || (*folder)[0] != '/'))
      return make_error(format_text(TRAY_FOLDER_NOT_ABSOLUTE, {*folder}));
    auto before = temp_dir_;
    temp_dir_ = std::move(folder);
    // The present icon moves to the new folder.
    if (icon_) {
      auto r = set_icon(icon_);
      if (!r) temp_dir_ = std::move(before);
      return r;
    }
    return {};
  }
  void set_menu(std::shared_ptr<PageMenuNode> menu) {
    if (menu_watch_) unwatch_page_menu(app_, menu_watch_);
    menu_watch_ = 0;
    menu_ = std::move(menu);
    if (menu_) {
      std::weak_ptr<TrayIcon> weak = weak_from_this();
      menu_watch_ = watch_page_menu(app_, menu_, [weak](bool gone) {
        auto self = weak.lock();
        if (!self) return;
        if (gone) {
          self->menu_watch_ = 0;
          self->menu_.reset();
          self->update();
        }
        self->menu_tree_.reset();
        if (self->item_) self->item_->menu_changed();
      });
    }
    menu_tree_.reset();
    update();
    if (item_) item_->menu_changed();
  }
  void set_tooltip(const std::string& text) { tooltip_ = tray_text(text), update(); }
  void set_title(const std::string& text) { title_ = tray_text(text), update(); }
  void set_menu_on_left_click(bool on) { menu_on_left_click_ = on, update(); }
  void set_visible(bool visible) {
    if (item_) item_->set_visible(visible);
  }

  KeptBytes kept() const override { return icon_bytes(icon_); }

  void release() override {
    if (released_) return;
    released_ = true;
    if (menu_watch_) unwatch_page_menu(app_, menu_watch_);
    menu_watch_ = 0;
    menu_.reset();
    menu_tree_.reset();
    if (item_) item_->stop();
    item_.reset();
    if (!icon_file_.empty()) g_unlink(icon_file_.c_str());
    icon_file_.clear();
  }

 private:
  Result<std::string> icon_folder() const {
    std::string folder;
    if (temp_dir_) {
      folder = *temp_dir_;
    } else {
      auto cache = app_.service<PathService>()->cache_folder();
      if (!cache) return Error{cache.error()};
      folder = path_join(path_join(*cache, app_settings(app_).bundle_identifier), "tray-icons");
    }
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
      return make_error(format_text(TRAY_FOLDER_NOT_MADE, {folder, std::strerror(errno)}));
    return folder;
  }

  TrayItemLook look() const {
    TrayItemLook l;
    l.id = id_;
    l.title = title_;
    l.tooltip = tooltip_;
    if (icon_ && !icon_file_.empty()) {
      std::string name = icon_file_.substr(icon_file_.rfind('/') + 1);
      l.icon_name = name.substr(0, name.size() - 4);  // without ".png"
      l.icon_theme_path = icon_file_.substr(0, icon_file_.rfind('/'));
      l.icon = icon_;
    } else {
      // The application's own icon, which the launcher puts into the user's icon theme.
      l.icon_name = app_settings(app_).bundle_identifier;
    }
    l.item_is_menu = menu_on_left_click_ && menu_ != nullptr;
    return l;
  }

  void update() {
    if (item_) item_->set_look(look());
  }

  static KeptBytes icon_bytes(const std::shared_ptr<const RgbaImage>& icon) {
    return kept_pixels(icon, icon ? icon->rgba.size() : 0);
  }

  // The menu as the tray host reads it, built once after every change.
  std::shared_ptr<const TrayMenuEntry> menu_tree() {
    if (!menu_) return nullptr;
    if (!menu_tree_) {
      auto root = std::make_shared<TrayMenuEntry>();
      add_entries(menu_->snapshot(), *root, menu_icons_);
      menu_icons_.sweep();
      menu_tree_ = std::move(root);
    }
    return menu_tree_;
  }

  void clicked(const std::string& button, std::int32_t x, std::int32_t y) {
    if (!channel_ || released_) return;
    Json event{{"type", "Click"},
               {"id", id_},
               {"position", {{"x", x}, {"y", y}}},
               {"button", button},
               {"buttonState", "Up"}};
    send_page_callback(app_, owner_.window_label, channel_, event, owner_.document);
  }

  AppContext app_;
  ResourceOwner owner_;
  std::string id_;
  std::uint64_t channel_ = 0;
  std::uint64_t rid_ = 0;
  std::shared_ptr<TrayItem> item_;
  std::shared_ptr<const RgbaImage> icon_;
  std::string icon_file_;
  std::uint64_t icon_serial_ = 0;
  std::optional<std::string> temp_dir_;
  std::shared_ptr<PageMenuNode> menu_;
  std::uint64_t menu_watch_ = 0;
  std::shared_ptr<const TrayMenuEntry> menu_tree_;
  MenuIcons menu_icons_;
  std::string tooltip_, title_;
  bool menu_on_left_click_ = true;
  bool released_ = false;
};

// A text argument that may be null (absent too): null means empty.
Result<std::string> read_text_or_null(const CommandRequest& req, const Json& value, const char* key) {
  if (value.is_null()) return std::string();
  return read_text_value(req, key, value);
}

// A menu argument: null (none), a menu rid or [rid, kind].
Result<std::shared_ptr<PageMenuNode>> read_menu(const CommandRequest& req, const Json& value) {
  if (value.is_null()) return std::shared_ptr<PageMenuNode>();
  const Json& rid = value.is_array() && !value.empty() ? value[0] : value;
  if (!rid.is_number_unsigned()) return arg_type_error(req, "menu", value, "a menu resource id");
  auto node = find_page_menu(req.app, resource_owner_of(req), rid.get<std::uint64_t>());
  if (!node) return make_error(format_text(RESOURCE_NOT_FOUND, {std::to_string(rid.get<std::uint64_t>())}));
  if (!node->is_container()) return make_error(format_text(TRAY_MENU_NOT_A_MENU, {std::to_string(rid.get<std::uint64_t>())}));
  return node;
}

Result<std::shared_ptr<const RgbaImage>> read_icon(const CommandRequest& req, const Json& value) {
  if (value.is_null()) return std::shared_ptr<const RgbaImage>();
  return read_image_arg(req, value);
}

// The options of new: an object (absent or null: none given).
Result<Json> read_options_arg(const CommandRequest& req) {
  auto options = read_json_arg(req, "options");
  Json o = options ? *options : Json::object();
  if (o.is_null()) o = Json::object();
  if (!o.is_object()) return arg_type_error(req, "options", o, json::kExpectMap);
  return o;
}

// An option of new; null when absent.
Json option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() ? *it : Json(nullptr);
}

// Whether a left click opens the menu: the last of "menuOnLeftClick" and "showMenuOnLeftClick"
// that is given (not null), else true.
Result<bool> read_menu_on_left_click(const CommandRequest& req, const Json& options) {
  bool on_left = true;
  for (const char* key : {"menuOnLeftClick", "showMenuOnLeftClick"}) {
    Json value = option(options, key);
    if (value.is_null()) continue;
    auto b = read_bool_value(req, key, value);
    if (!b) return b;
    on_left = *b;
  }
  return on_left;
}

class TrayPlugin final : public Plugin {
 public:
  using Fn = std::function<void(TrayPlugin&, CommandRequest&)>;

  TrayPlugin() {
    table_["new"] = &TrayPlugin::make;
    table_["get_by_id"] = [](TrayPlugin& self, CommandRequest& req) {
      std::string id;
      if (!take_arg(req, read_text_arg(req, "id"), id)) return;
      auto found = self.find_by_id(resource_owner_of(req), id);
      reply_to_page(req.reply, found ? Json(found->first) : Json(nullptr));
    };
    table_["remove_by_id"] = [](TrayPlugin& self, CommandRequest& req) {
      std::string id;
      if (!take_arg(req, read_text_arg(req, "id"), id)) return;
      if (auto found = self.find_by_id(resource_owner_of(req), id))
        resource_table(req.app)->close(resource_owner_of(req), found->first);
      reply_to_page(req.reply, Json(nullptr));
    };
    with_tray("set_icon", "icon", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto icon = read_icon(req, v);
      if (!icon) return Error{icon.error()};
      return tray.set_icon(std::move(*icon));
    });
    with_tray("set_icon_with_as_template", "icon", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto icon = read_icon(req, v);
      if (!icon) return Error{icon.error()};
      return tray.set_icon(std::move(*icon));
    });
    with_tray("set_icon_as_template", "asTemplate", [](CommandRequest& req, TrayIcon&, const Json& v) -> Result<void> {
      auto on = read_bool_value(req, "asTemplate", v);
      if (!on) return Error{on.error()};
      return {};
    });
    with_tray("set_menu", "menu", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto menu = read_menu(req, v);
      if (!menu) return Error{menu.error()};
      tray.set_menu(std::move(*menu));
      return {};
    });
    with_tray("set_tooltip", "tooltip", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto text = read_text_or_null(req, v, "tooltip");
      if (!text) return Error{text.error()};
      tray.set_tooltip(std::move(*text));
      return {};
    });
    with_tray("set_title", "title", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto text = read_text_or_null(req, v, "title");
      if (!text) return Error{text.error()};
      tray.set_title(std::move(*text));
      return {};
    });
    with_tray("set_visible", "visible", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto on = read_bool_value(req, "visible", v);
      if (!on) return Error{on.error()};
      tray.set_visible(*on);
      return {};
    });
    with_tray("set_temp_dir_path", "path", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto path = read_text_or_null(req, v, "path");
      if (!path) return Error{path.error()};
      return tray.set_temp_dir(v.is_null() ? std::nullopt : std::optional<std::string>(*path));
    });
    with_tray("set_show_menu_on_left_click", "onLeft", [](CommandRequest& req, TrayIcon& tray, const Json& v) -> Result<void> {
      auto on = read_bool_value(req, "onLeft", v);
      if (!on) return Error{on.error()};
      tray.set_menu_on_left_click(*on);
      return {};
    });
  }

  std::string name() const override { return TRAY_COMPONENT; }

  bool handle_command(CommandRequest& req) override {
    auto it = table_.find(req.command_name());
    if (it == table_.end()) return false;
    it->second(*this, req);
    return true;
  }

 private:
  // The command reads its rid and the argument key (null when absent), then does its work on
  // the calling document's tray icon.
  void with_tray(const std::string& cmd, const char* key,
                 std::function<Result<void>(CommandRequest&, TrayIcon&, const Json&)> fn) {
    table_[cmd] = [key, fn = std::move(fn)](TrayPlugin&, CommandRequest& req) {
      std::shared_ptr<TrayIcon> tray;
      if (!take_arg(req, read_resource_arg<TrayIcon>(req), tray)) return;
      auto value = read_json_arg(req, key);
      reply_to_page(req.reply, fn(req, *tray, value ? *value : Json(nullptr)));
    };
  }

  std::optional<std::pair<std::uint64_t, std::shared_ptr<TrayIcon>>> find_by_id(const ResourceOwner& owner,
                                                                               const std::string& id) {
    for (auto it = trays_.begin(); it != trays_.end();) {
      auto tray = it->second.lock();
      if (!tray || tray->released()) {
        it = trays_.erase(it);
        continue;
      }
      if (tray->owner() == owner && tray->id() == id) return std::pair{it->first, tray};
      ++it;
    }
    return std::nullopt;
  }

  // The id of a new icon: the options' "id", a text of at most TRAY_TEXT_CHARS characters that
  // no other icon of the document has, else one made up.
  Result<std::string> read_tray_id(const CommandRequest& req, const ResourceOwner& owner, const Json& options) {
    auto given = options.find("id");
    if (given == options.end() || given->is_null()) {
      std::string id;
      do id = "tray-" + std::to_string(++made_ids_);
      while (find_by_id(owner, id));
      return id;
    }
    auto id = read_text_value(req, "options", *given);
    if (!id) return id;
    if (g_utf8_strlen(id->c_str(), static_cast<gssize>(id->size())) > glong(TRAY_TEXT_CHARS))
      return make_error(format_text(TRAY_ID_TOO_LONG, {std::to_string(TRAY_TEXT_CHARS)}));
    if (find_by_id(owner, *id)) return make_error(format_text(TRAY_ID_TAKEN, {*id}));
    return id;
  }

  static void make(TrayPlugin& self, CommandRequest& req) {
    ResourceOwner owner = resource_owner_of(req);
    Json o;
    std::uint64_t channel = 0;
    std::string id;
    if (!take_arg(req, read_options_arg(req), o)) return;
    if (auto handler = read_json_arg(req, "handler"); handler && !handler->is_null())
      if (!take_arg(req, read_u64_arg(req, "handler"), channel)) return;
    if (!take_arg(req, self.read_tray_id(req, owner, o), id)) return;
    // Every option is read before anything is made, so that a bad one makes nothing.
    std::shared_ptr<const RgbaImage> icon;
    std::shared_ptr<PageMenuNode> menu;
    std::string tooltip, title, folder;
    bool on_left = true;
    if (!take_arg(req, read_icon(req, option(o, "icon")), icon) ||
        !take_arg(req, read_menu(req, option(o, "menu")), menu) ||
        !take_arg(req, read_text_or_null(req, option(o, "tooltip"), "tooltip"), tooltip) ||
        !take_arg(req, read_text_or_null(req, option(o, "title"), "title"), title) ||
        !take_arg(req, read_text_or_null(req, option(o, "tempDirPath"), "tempDirPath"), folder) ||
        !take_arg(req, read_menu_on_left_click(req, o), on_left))
      return;

    auto tray = std::make_shared<TrayIcon>(req.app, owner, id, channel);
    auto rid = resource_table(req.app)->add(owner, tray);
    if (!rid) return reply_to_page(req.reply, Error{rid.error()});
    tray->set_tooltip(std::move(tooltip));
    tray->set_title(std::move(title));
    tray->set_menu_on_left_click(on_left);
    tray->set_menu(std::move(menu));
    // Files are named after the rid, so the icon comes once the rid is known.
    tray->start(*rid);
    Result<void> placed = tray->set_temp_dir(option(o, "tempDirPath").is_null() ? std::nullopt
                                                                               : std::optional<std::string>(folder));
    if (placed) placed = tray->set_icon(std::move(icon));
    if (!placed) {
      resource_table(req.app)->close(owner, *rid);
      return reply_to_page(req.reply, Error{placed.error()});
    }
    self.trays_[*rid] = tray;
    reply_to_page(req.reply, Json::array({*rid, id}));
  }

  std::map<std::string, Fn> table_;
  std::map<std::uint64_t, std::weak_ptr<TrayIcon>> trays_;  // by rid
  std::uint64_t made_ids_ = 0;
};

}  // namespace

// Icons are decoded off the UI thread before their command runs.
std::shared_ptr<Plugin> make_tray_plugin() {
  return decode_images_first(std::make_shared<TrayPlugin>(), find_icon_args);
}

}  // namespace qv::platform
