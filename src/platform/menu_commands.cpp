// "plugin:menu|…": the menus that pages build (page_menu.h), as the window's menu bar or as a
// popup. Argument shapes (README, "Page commands"):
//   new            {kind, options, handler} -> [rid, id]
//   create_default {handler}               -> [rid, id]
//   append/prepend {rid, items}; insert {rid, items, position}
//   remove         {rid, item: [rid, ...]}; remove_at {rid, position} -> [rid, id, kind] | null
//   items          {rid} -> [[rid, id, kind], ...]; get {rid, id} -> [rid, id, kind] | null
//   text/set_text, is_enabled/set_enabled, set_accelerator, is_checked/set_checked, set_icon
//   popup          {rid, window, at}
//   set_as_window_menu {rid, window}, set_as_app_menu {rid} -> the menu it replaced, [rid, id] | null
// An item is given as [rid, …] (or a bare rid) of an item made before, or as an options
// object, which makes a new item with the same handler.
#include <array>
#include <atomic>

#include "platform/app.h"
#include "platform/app_core.h"
#include "platform/command_table.h"
#include "platform/menu.h"
#include "platform/page_menu.h"

namespace qv::platform {

using json = nlohmann::ordered_json;

namespace {

// Error texts returned to the page as the command's error, with "{}" filled by format_text with
// the offending name or rid.
inline constexpr const char* PREDEFINED_UNKNOWN = "unknown predefined menu item {}";
inline constexpr const char* PREDEFINED_NOT_HERE = "the predefined menu item {} does not exist on this desktop";
inline constexpr const char* NOT_A_MENU = "resource {} is not a menu";
inline constexpr const char* NOT_A_CHECK_ITEM = "resource {} is not a check menu item";
inline constexpr const char* NO_ICON_HERE = "resource {} is neither an icon menu item nor a submenu";
inline constexpr const char* ITEM_INVALID = "a menu item is given as [rid, ...], a rid, or an options object";
inline constexpr const char* MENU_BAR_NEEDS_MENU = "only a Menu can be a window's menu bar";

// One row of the predefined-name table: the name a page puts in an item's "item" option and the
// standard item it stands for.
struct Predefined {
  std::string_view name;
  std::optional<StandardMenuItem> item;  // none: the separator
};
// Names are compared as whole strings, so case counts: "copy" is unknown. Page names need not
// match StandardMenuItem: "Fullscreen" maps to ToggleFullScreen.
constexpr std::array<Predefined, 16> PREDEFINED = {{
    {"Separator", std::nullopt},
    {"Copy", StandardMenuItem::Copy},
    {"Cut", StandardMenuItem::Cut},
    {"Paste", StandardMenuItem::Paste},
    {"SelectAll", StandardMenuItem::SelectAll},
    {"Undo", StandardMenuItem::Undo},
    {"Redo", StandardMenuItem::Redo},
    {"Minimize", StandardMenuItem::Minimize},
    {"Fullscreen", StandardMenuItem::ToggleFullScreen},
    {"Hide", StandardMenuItem::Hide},
    {"HideOthers", StandardMenuItem::HideOthers},
    {"ShowAll", StandardMenuItem::ShowAll},
    {"CloseWindow", StandardMenuItem::CloseWindow},
    {"Quit", StandardMenuItem::Quit},
    {"Services", StandardMenuItem::Services},
    {"About", StandardMenuItem::About},
}};
// Named by pages, with no counterpart on this desktop.
constexpr std::array<std::string_view, 2> PREDEFINED_ELSEWHERE = {"Maximize", "BringAllToFront"};

// Numbers the ids of items made without an "id". It is shared by every page and command, and the
// atomic increment keeps two commands from drawing the same number. The first such item is
// "menu-item-1".
std::atomic<std::uint64_t> next_item_number{1};

std::string rid_text(std::uint64_t rid) { return std::to_string(rid); }

// item_triple is the [rid, id, kind] reply of remove_at, items and get. item_pair is the [rid, id]
// reply of new, create_default and set_as_*_menu.
json item_triple(const PageMenuNode& n) { return json::array({n.rid(), n.id(), page_menu_kind_name(n.kind())}); }
json item_pair(const PageMenuNode& n) { return json::array({n.rid(), n.id()}); }

// A flag of set_enabled / set_checked.
Result<bool> read_flag_arg(const CommandRequest& req, std::string_view key) {
  // A missing argument passes its read error on unchanged. A value that is present but not a
  // boolean, such as 1 or "true", is refused with an argument error naming the key.
  auto v = read_json_arg(req, key);
  if (!v) return Error{v.error()};
  if (!v->is_boolean()) return arg_error(req, key, "expected a boolean");
  return v->get<bool>();
}

// The "kind" argument of new.
Result<PageMenuKind> read_kind_arg(const CommandRequest& req) {
  // An absent or non-text "kind" fails with the read error. A text outside
  // page_menu_kind_from_name's names fails with the name quoted.
  auto name = read_text_arg(req, "kind");
  if (!name) return Error{name.error()};
  auto kind = page_menu_kind_from_name(*name);
  if (!kind) return arg_error(req, "kind", "unknown menu kind " + *name);
  return *kind;
}

// The page's optional channel for the menu's events.
std::uint64_t channel_arg(const CommandRequest& req) {
  // An absent or unreadable "handler" gives channel 0 instead of an error, so new and
  // create_default need not pass one.
  auto h = read_u64_arg(req, "handler");
  return h ? *h : 0;
}

// Reads the value paired with "About" in {"item": {"About": {...}}}. A null or non-object value
// gives an empty description, and a missing or non-string field gives an empty string.
AboutDescription about_of(const json& v) {
  AboutDescription a;
  if (!v.is_object()) return a;
  auto text = [&v](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.name = text("name");
  a.version = text("version");
  a.copyright = text("copyright");
  a.credits = text("credits");
  // "comments" is read only when "credits" is empty, so "credits" wins when a page gives both.
  if (a.credits.empty()) a.credits = text("comments");
  return a;
}

// Makes nodes for one command; on a failure every node made so far is let go again.
class Maker {
 public:
  // Holds the request by reference, so a Maker must not outlive the command it serves. channel is
  // stamped on every node it makes.
  Maker(CommandRequest& req, std::uint64_t channel) : req_(req), channel_(channel) {}
  // Unless commit() ran, each rid that make() added, nested children included, is closed again in
  // the resource table. A failed command therefore leaves no half-built menus owned by the page.
  // Nodes that resolve() found by an existing rid are not in made_ and survive.
  ~Maker() {
    if (done_) return;
    auto table = resource_table(req_.app);
    for (auto rid : made_) table->close(resource_owner_of(req_), rid);
  }
  // Call only once every node of the reply is in place; after it the destructor releases nothing.
  void commit() { done_ = true; }

  // Builds one node of kind from options, treating a non-object as {}, registers it, and then
  // resolves its "items". The node gets its rid before its children are resolved, so if a child
  // fails the parent is already in made_ and the destructor releases it too.
  Result<std::shared_ptr<PageMenuNode>> make(PageMenuKind kind, const json& options) {
    const json empty = json::object();
    const json& o = options.is_object() ? options : empty;
    auto text_field = [&o](const char* key) -> std::optional<std::string> {
      auto it = o.find(key);
      if (it == o.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<StandardMenuItem> predefined;
    AboutDescription about;
    // For a predefined item, "item" is either a name string or a one-key object {name: about}.
    // Anything else, or a missing "item", is reported as unknown, with "(none)" or the dumped
    // value.
    if (kind == PageMenuKind::Predefined) {
      auto item = o.find("item");
      std::string name;
      json about_value;
      if (item != o.end() && item->is_string()) {
        name = item->get<std::string>();
      } else if (item != o.end() && item->is_object() && item->size() == 1) {
        name = item->begin().key();
        about_value = item->begin().value();
      } else {
        return make_error(format_text(PREDEFINED_UNKNOWN, {item == o.end() ? "(none)" : item->dump()}));
      }
      // Names known on other desktops get their own message, ahead of the general table lookup.
      for (auto n : PREDEFINED_ELSEWHERE)
        if (name == n) return make_error(format_text(PREDEFINED_NOT_HERE, {name}));
      const Predefined* found = nullptr;
      for (const auto& p : PREDEFINED)
        if (p.name == name) found = &p;
      if (!found) return make_error(format_text(PREDEFINED_UNKNOWN, {name}));
      // "Separator" becomes a plain Separator node, and predefined stays empty for it, so no
      // standard item is attached.
      if (!found->item) kind = PageMenuKind::Separator;
      predefined = found->item;
      // Only About carries a description; for any other name the object's value is ignored.
      if (predefined == StandardMenuItem::About) about = about_of(about_value);
    }
    // A missing or empty "id" gets a generated one such as "menu-item-7". An id the page gives is
    // used as is, with no duplicate check here.
    std::string id = text_field("id").value_or("");
    if (id.empty()) id = "menu-item-" + std::to_string(next_item_number++);
    auto node = std::make_shared<PageMenuNode>(kind, std::move(id), resource_owner_of(req_), channel_);
    node->bind(req_.app);
    // The shell's label is the default text. If make_standard_menu_item fails, the text is simply
    // left unset.
    if (predefined) {
      auto standard = make_standard_menu_item(req_.app, *predefined);
      if (standard) node->set_text(standard->label);
      node->set_predefined(predefined);
      node->set_about(std::move(about));
    }
    // Options are applied after the predefined defaults, so a page's "text" or "accelerator" wins
    // over them. Fields of the wrong JSON type are skipped without error.
    if (auto t = text_field("text")) node->set_text(*t);
    if (auto e = o.find("enabled"); e != o.end() && e->is_boolean()) node->set_enabled(e->get<bool>());
    if (auto c = o.find("checked"); c != o.end() && c->is_boolean()) node->set_checked(c->get<bool>());
    if (auto a = text_field("accelerator")) node->set_accelerator(*a);
    // "icon" is read only for Icon and Submenu nodes and ignored on others. An icon that cannot be
    // read fails the whole make.
    if (auto i = o.find("icon"); i != o.end() && !i->is_null() &&
                                 (kind == PageMenuKind::Icon || kind == PageMenuKind::Submenu)) {
      auto icon = read_image_arg(req_, *i);
      if (!icon) return Error{icon.error()};
      node->set_icon(*icon);
    }
    // If the table refuses the node, it never gets a rid and is not recorded in made_.
    auto rid = resource_table(req_.app)->add(resource_owner_of(req_), node);
    if (!rid) return Error{rid.error()};
    node->set_rid(*rid);
    made_.push_back(*rid);
    // "items" on a node that is not a container is ignored. Children are appended in the given
    // order, and the first refused insert ends the make.
    if (auto items = o.find("items"); items != o.end() && node->is_container()) {
      auto children = resolve_all(*items);
      if (!children) return Error{children.error()};
      for (auto& c : *children)
        if (auto r = node->insert(node->children().size(), c); !r) return Error{r.error()};
    }
    return node;
  }

  // An item as a page gives it: [rid, ...], a rid, {rid}, or the options of a new item.
  Result<std::shared_ptr<PageMenuNode>> resolve(const json& item) {
    // A rid can come from an array's first element, a bare number or a "rid" field. When the shape
    // promises a rid but whole_number yields none, as in [1.5], [] or {"rid": "x"}, the item is
    // invalid rather than read as options.
    std::optional<std::uint64_t> rid;
    if (item.is_array() && !item.empty()) rid = whole_number(item[0]);
    else if (item.is_number()) rid = whole_number(item);
    else if (item.is_object() && item.contains("rid")) rid = whole_number(item["rid"]);
    if (!rid && (item.is_array() || item.is_number() || (item.is_object() && item.contains("rid"))))
      return make_error(ITEM_INVALID);
    if (rid) {
      // The lookup is scoped to the page's owner, so another owner's rid is reported as not found.
      auto node = find_page_menu(req_.app, resource_owner_of(req_), *rid);
      if (!node) return make_error(format_text(RESOURCE_NOT_FOUND, {rid_text(*rid)}));
      return node;
    }
    // Only options objects get past here; a string or boolean item is invalid.
    if (!item.is_object()) return make_error(ITEM_INVALID);
    // The kind is guessed from the keys present, in priority order: "item", then "items", then
    // "checked", then "icon". For example, {"items": [], "checked": true} becomes a Submenu.
    PageMenuKind kind = PageMenuKind::Normal;
    if (item.contains("item")) kind = PageMenuKind::Predefined;
    else if (item.contains("items")) kind = PageMenuKind::Submenu;
    else if (item.contains("checked")) kind = PageMenuKind::Check;
    else if (item.contains("icon")) kind = PageMenuKind::Icon;
    return make(kind, item);
  }

  // Stops at the first bad item. Nodes made for the items before it stay in made_ for the
  // destructor to release.
  Result<std::vector<std::shared_ptr<PageMenuNode>>> resolve_all(const json& items) {
    std::vector<std::shared_ptr<PageMenuNode>> out;
    // A non-array is invalid here; insert_items wraps a single item into a list before calling
    // this.
    if (!items.is_array()) return make_error(ITEM_INVALID);
    for (const auto& i : items) {
      auto n = resolve(i);
      if (!n) return Error{n.error()};
      out.push_back(*n);
    }
    return out;
  }

 private:
  CommandRequest& req_;
  std::uint64_t channel_;
  // The rids this Maker created, in the order they were made.
  std::vector<std::uint64_t> made_;
  bool done_ = false;
};

// ---- the page's menu bar ----

// The page menu that stands as the menu bar (UI thread), kept as one of the app's services.
struct PageMenuBar {
  // root is the page menu shown as the bar, or null while the application's own menu stands. watch
  // is the handle from watch_page_menu, or 0 when there is none. rebuild_posted is true while a
  // rebuild is queued, so at most one is queued at a time.
  std::shared_ptr<PageMenuNode> root;
  std::uint64_t watch = 0;
  bool rebuild_posted = false;
};
std::shared_ptr<PageMenuBar> bar_of(const AppContext& ctx) { return app_state<PageMenuBar>(ctx); }

// What the backend calls with the id of an item chosen in a page menu (bar or popup).
MenuHandler page_menu_handler(const AppContext& ctx, const std::shared_ptr<PageMenuNode>& root) {
  // Both are captured weakly because the handler lives in the backend and must not keep the app
  // core or the menu alive. Once the core is gone a choice does nothing; once the root is gone
  // only Quit still acts.
  std::weak_ptr<detail::AppCore> weak_core = ctx.core_ptr();
  std::weak_ptr<PageMenuNode> weak_root = root;
  return [weak_core, weak_root](const std::string& id) {
    auto core = weak_core.lock();
    auto root = weak_root.lock();
    if (!core) return;
    AppContext app(core);
    // A predefined item has done its own work in the backend; Quit is the application's.
    if (quit_if_chosen(app, id)) return;
    // The entry id carries the rid, via page_menu_entry_id and page_menu_rid_of_entry. Ids that do
    // not decode to a rid are dropped.
    auto rid = page_menu_rid_of_entry(id);
    if (rid && root) activate_page_menu_item(app, root, *rid);
  };
}

AppMenu to_app_menu(const AppContext& ctx, const PageMenuNode& root) {
  std::vector<Submenu> submenus;
  // A menu bar holds submenus; an item put straight into the bar has no place in it.
  for (const auto& c : root.children()) {
    // For example, a Normal item placed at the top level of the bar is skipped, while its Submenu
    // siblings are kept.
    if (c->kind() != PageMenuKind::Submenu) continue;
    Submenu s;
    // The id is derived from the rid so that a choice in this submenu maps back through
    // page_menu_rid_of_entry.
    s.id = page_menu_entry_id(c->rid());
    s.title = c->text();
    s.enabled = c->enabled();
    s.entries = to_menu_entries(*c);
    submenus.push_back(std::move(s));
  }
  return make_app_menu(ctx, std::move(submenus));
}

// With no page menu standing, this falls back to the application's installed menu, or to an empty
// bar when there is none.
Result<void> show_bar(const AppContext& ctx) {
  auto bar = bar_of(ctx);
  if (!bar->root) return restore_app_menu(ctx);
  // The whole bar is rebuilt from the node tree on every call; nothing is patched in place.
  return ctx.core().backend->set_app_menu(to_app_menu(ctx, *bar->root), page_menu_handler(ctx, bar->root));
}

// Changes come in runs (a page sets several fields at once, a check item flips while its own
// activation is being handled): the bar is built again once, after the run.
void rebuild_later(const AppContext& ctx) {
  auto bar = bar_of(ctx);
  // Suppose set_text and then set_enabled both arrive before the posted task runs. The second call
  // sees rebuild_posted already true and returns, and one show_bar covers both changes.
  if (bar->rebuild_posted) return;
  bar->rebuild_posted = true;
  std::weak_ptr<detail::AppCore> weak = ctx.core_ptr();
  ctx.core().backend->post_to_ui([weak] {
    auto core = weak.lock();
    if (!core) return;
    AppContext app(core);
    // The flag is cleared before show_bar, so a change made during the build queues a fresh
    // rebuild. show_bar's error is dropped because no page is waiting for a reply here.
    bar_of(app)->rebuild_posted = false;
    (void)show_bar(app);
  });
}

Result<json> set_menu_bar(const CommandRequest& req, const std::shared_ptr<PageMenuNode>& root) {
  // Only a Menu node is accepted; a Submenu or an item is refused before any state changes.
  if (root->kind() != PageMenuKind::Menu) return make_error(MENU_BAR_NEEDS_MENU);
  const AppContext& ctx = req.app;
  auto bar = bar_of(ctx);
  json previous = nullptr;
  // The reply names the previous bar only when it is a different menu that this page owns and
  // still holds in its table. Another page's menu, or the application's own menu, gives null.
  if (bar->root && bar->root != root && bar->root->owner() == resource_owner_of(req) &&
      find_page_menu(ctx, resource_owner_of(req), bar->root->rid()))
    previous = item_pair(*bar->root);
  // The old watch is dropped before root changes, so the old menu's release can no longer touch
  // the bar.
  if (bar->watch) unwatch_page_menu(ctx, bar->watch);
  bar->root = root;
  std::weak_ptr<detail::AppCore> weak = ctx.core_ptr();
  // The raw address is used only for comparison: a callback from a watch on a menu that has since
  // been replaced as the bar does nothing.
  const PageMenuNode* address = root.get();
  bar->watch = watch_page_menu(ctx, root, [weak, address](bool gone) {
    auto core = weak.lock();
    if (!core) return;
    AppContext app(core);
    auto bar = bar_of(app);
    if (bar->root.get() != address) return;
    // A change inside the menu: the rebuild is coalesced with any others in the same run.
    if (!gone) return rebuild_later(app);
    // The page's menu is gone (closed, or its document replaced): the application's own
    // menu comes back, after the release that told us has finished.
    unwatch_page_menu(app, bar->watch);
    bar->watch = 0;
    // Clearing root makes the queued show_bar restore the application's menu. Posting it, instead
    // of calling show_bar directly, runs it after the release has finished.
    bar->root.reset();
    rebuild_later(app);
  });
  // Shown at once, not through rebuild_later, so that a backend failure reaches the page in this
  // command's reply.
  if (auto r = show_bar(ctx); !r) return Error{r.error()};
  return previous;
}

// ---- the page's popup ----

// The page menu that the open popup shows (UI thread): the popup closes when that menu goes
// (closed, or its document replaced).
struct PageMenuPopup {
  // The handle of the watch on the open popup's menu, or 0 when there is none. Opening a new popup
  // replaces it.
  std::uint64_t watch = 0;
};

void watch_popup(const AppContext& ctx, const std::shared_ptr<PageMenuNode>& root) {
  auto popup = app_state<PageMenuPopup>(ctx);
  if (popup->watch) unwatch_page_menu(ctx, popup->watch);
  std::weak_ptr<detail::AppCore> weak = ctx.core_ptr();
  popup->watch = watch_page_menu(ctx, root, [weak](bool gone) {
    auto core = weak.lock();
    // Only the menu's going away matters here; edits to the menu while the popup is open do not
    // reach it.
    if (!core || !gone) return;
    AppContext app(core);
    auto popup = app_state<PageMenuPopup>(app);
    unwatch_page_menu(app, popup->watch);
    popup->watch = 0;
    app.core().backend->close_popup_menu();
  });
}

// "at" is {x, y}, {"Logical": {x, y}} or {"Physical": {x, y}}. Physical numbers are divided by the
// window's scale factor: Physical {x: 300, y: 150} on a window scaled 1.5 gives (200, 100). Any
// other shape, or non-numeric x or y, gives nullopt.
std::optional<std::pair<double, double>> popup_position(const CommandRequest& req, const json& at,
                                                        const std::string& label) {
  const json* p = &at;
  bool physical = false;
  if (at.is_object() && at.contains("Logical")) p = &at["Logical"];
  else if (at.is_object() && at.contains("Physical")) p = &at["Physical"], physical = true;
  if (!p->is_object() || !p->contains("x") || !p->contains("y") || !(*p)["x"].is_number() ||
      !(*p)["y"].is_number())
    return std::nullopt;
  double x = (*p)["x"].get<double>(), y = (*p)["y"].get<double>();
  if (physical) {
    auto info = req.app.core().backend->window_info(label);
    // An unknown window, or a scale of 0 or less, uses 1.0 and leaves the numbers unchanged.
    double scale = info && info->scale_factor > 0 ? info->scale_factor : 1.0;
    x /= scale, y /= scale;
  }
  return std::make_pair(x, y);
}

// "window" may be a label string or an object with a string "label". Anything else, including no
// argument, falls back to the calling window's label.
std::string window_arg(const CommandRequest& req) {
  auto w = read_json_arg(req, "window");
  if (w && w->is_string()) return w->get<std::string>();
  if (w && w->is_object() && w->contains("label") && (*w)["label"].is_string()) return (*w)["label"].get<std::string>();
  return req.window_label;
}

class MenuPlugin final : public TablePlugin {
 public:
  MenuPlugin() : TablePlugin("menu") {
    add("new", [](CommandRequest& req) {
      PageMenuKind kind = PageMenuKind::Normal;
      if (!take_arg(req, read_kind_arg(req), kind)) return;
      // A missing "options" reaches make() as null, which it treats as {}.
      auto options = read_json_arg(req, "options");
      Maker maker(req, channel_arg(req));
      auto node = maker.make(kind, options ? *options : json(nullptr));
      if (!node) return reply_to_page(req.reply, Error{node.error()});
      // Commits only on success. On failure the Maker goes out of scope uncommitted and releases
      // whatever it made.
      maker.commit();
      reply_to_page(req.reply, item_pair(**node));
    });
    add("create_default", [](CommandRequest& req) {
      Maker maker(req, channel_arg(req));
      // The default menu is built like a page's options object, so the same resolution and release
      // rules apply to it.
      auto node = maker.make(PageMenuKind::Menu, default_menu(req));
      if (!node) return reply_to_page(req.reply, Error{node.error()});
      maker.commit();
      reply_to_page(req.reply, item_pair(**node));
    });
    add("append", [](CommandRequest& req) { insert_items(req, std::nullopt, false); });
    add("prepend", [](CommandRequest& req) { insert_items(req, std::size_t(0), false); });
    add("insert", [](CommandRequest& req) { insert_items(req, std::nullopt, true); });
    on_node("remove", [](CommandRequest& req, const NodePtr& node) {
      json item;
      if (!take_arg(req, read_json_arg(req, "item"), item)) return;
      // This Maker only resolves, and it is committed at once so its destructor closes nothing. If
      // "item" is an options object, the node that resolve makes stays registered.
      Maker lookup(req, 0);
      lookup.commit();
      auto child = lookup.resolve(item);
      if (!child) return reply_to_page(req.reply, Error{child.error()});
      // The item is resolved before the container check, so a bad item reports its own error
      // first.
      if (!node->is_container()) return reply_to_page(req.reply, not_a_menu(*node));
      node->remove(**child);
      reply_to_page(req.reply, json(nullptr));
    });
    on_node("remove_at", [](CommandRequest& req, const NodePtr& node) {
      std::uint64_t position = 0;
      if (!take_arg(req, read_u64_arg(req, "position"), position)) return;
      if (!node->is_container()) return reply_to_page(req.reply, not_a_menu(*node));
      // A position past the end yields no node, and the reply is null.
      auto gone = node->remove_at(static_cast<std::size_t>(position));
      reply_to_page(req.reply, gone ? item_triple(*gone) : json(nullptr));
    });
    on_node("items", [](CommandRequest& req, const NodePtr& node) {
      json list = json::array();
      // Lists only the direct children, in their order.
      for (const auto& c : node->children()) list.push_back(item_triple(*c));
      reply_to_page(req.reply, list);
    });
    on_node("get", [](CommandRequest& req, const NodePtr& node) {
      std::string id;
      if (!take_arg(req, read_text_arg(req, "id"), id)) return;
      // The reply is null when find_by_id finds nothing.
      auto found = node->find_by_id(id);
      reply_to_page(req.reply, found ? item_triple(*found) : json(nullptr));
    });
    on_node("text", [](CommandRequest& req, const NodePtr& node) { reply_to_page(req.reply, json(node->text())); });
    on_node("is_enabled", [](CommandRequest& req, const NodePtr& node) {
      reply_to_page(req.reply, json(node->enabled()));
    });
    on_node("is_checked", [](CommandRequest& req, const NodePtr& node) {
      if (node->kind() != PageMenuKind::Check) return reply_to_page(req.reply, not_a_check_item(*node));
      reply_to_page(req.reply, json(node->checked()));
    });
    on_node("set_text", [](CommandRequest& req, const NodePtr& node) {
      std::string text;
      if (!take_arg(req, read_text_arg(req, "text"), text)) return;
      node->set_text(text);
      reply_to_page(req.reply, json(nullptr));
    });
    on_node("set_enabled", [](CommandRequest& req, const NodePtr& node) {
      bool enabled = false;
      if (!take_arg(req, read_flag_arg(req, "enabled"), enabled)) return;
      node->set_enabled(enabled);
      reply_to_page(req.reply, json(nullptr));
    });
    on_node("set_checked", [](CommandRequest& req, const NodePtr& node) {
      if (node->kind() != PageMenuKind::Check) return reply_to_page(req.reply, not_a_check_item(*node));
      bool checked = false;
      if (!take_arg(req, read_flag_arg(req, "checked"), checked)) return;
      node->set_checked(checked);
      reply_to_page(req.reply, json(nullptr));
    });
    on_node("set_accelerator", [](CommandRequest& req, const NodePtr& node) {
      std::optional<std::string> acc;
      if (!take_arg(req, read_optional_text_arg(req, "accelerator"), acc)) return;
      node->set_accelerator(std::move(acc));
      reply_to_page(req.reply, json(nullptr));
    });
    on_node("set_icon", [](CommandRequest& req, const NodePtr& node) {
      auto kind = node->kind();
      if (kind != PageMenuKind::Icon && kind != PageMenuKind::Submenu)
        return reply_to_page(req.reply, Error{format_text(NO_ICON_HERE, {rid_text(node->rid())})});
      auto icon = read_json_arg(req, "icon");
      // A missing or null "icon" clears the icon instead of failing.
      if (!icon || icon->is_null()) {
        node->set_icon(nullptr);
        return reply_to_page(req.reply, json(nullptr));
      }
      std::shared_ptr<const RgbaImage> image;
      if (!take_arg(req, read_image_arg(req, *icon), image)) return;
      // Before the icon is stored, the resource table is asked whether the owner has room for the
      // image's pixels. If not, the command fails and the old icon stays.
      auto room = resource_table(req.app)->check_change(resource_owner_of(req), *node, kept_pixels(image));
      if (!room) return reply_to_page(req.reply, Error{room.error()});
      node->set_icon(image);
      reply_to_page(req.reply, json(nullptr));
    });
    on_node("popup", [](CommandRequest& req, const NodePtr& node) {
      if (!node->is_container()) return reply_to_page(req.reply, not_a_menu(*node));
      std::string label = window_arg(req);
      auto at = read_json_arg(req, "at");
      std::optional<std::pair<double, double>> position;
      // An absent or null "at" leaves position empty, and so does an "at" of a shape
      // popup_position does not read.
      if (at && !at->is_null()) position = popup_position(req, *at, label);
      auto r = req.app.core().backend->popup_menu(label, to_menu_entries(*node), position,
                                                  page_menu_handler(req.app, node));
      if (!r) return reply_to_page(req.reply, Error{r.error()});
      // The watch is set only after the popup opened, so a failed popup leaves any earlier watch
      // as it was.
      watch_popup(req.app, node);
      reply_to_page(req.reply, json(nullptr));
    });
    // On this desktop the application's menu is the main window's menu bar, so both put the
    // menu there (there is one window).
    auto as_bar = [](CommandRequest& req, const NodePtr& node) { reply_to_page(req.reply, set_menu_bar(req, node)); };
    on_node("set_as_window_menu", as_bar);
    on_node("set_as_app_menu", as_bar);
    // Roles of another desktop's application menu: answered, without effect here.
    auto no_effect = [](CommandRequest& req, const NodePtr&) { reply_to_page(req.reply, json(nullptr)); };
    on_node("set_as_help_menu_for_nsapp", no_effect);
    on_node("set_as_windows_menu_for_nsapp", no_effect);
  }

 private:
  using NodePtr = std::shared_ptr<PageMenuNode>;
  // A command on the menu or item that its "rid" names.
  void on_node(const std::string& cmd, void (*fn)(CommandRequest&, const NodePtr&)) {
    // Wraps fn so that it receives the node named by "rid", read as a PageMenuNode. If that read
    // fails, fn never runs.
    add(cmd, [fn](CommandRequest& req) {
      NodePtr node;
      if (!take_arg(req, read_resource_arg<PageMenuNode>(req), node)) return;
      fn(req, node);
    });
  }

  static Error not_a_menu(const PageMenuNode& node) { return Error{format_text(NOT_A_MENU, {rid_text(node.rid())})}; }
  static Error not_a_check_item(const PageMenuNode& node) {
    return Error{format_text(NOT_A_CHECK_ITEM, {rid_text(node.rid())})};
  }

  // append (at the end), prepend (position 0) and insert ({position}).
  static void insert_items(CommandRequest& req, std::optional<std::size_t> at, bool positioned) {
    NodePtr node;
    if (!take_arg(req, read_resource_arg<PageMenuNode>(req), node)) return;
    if (!node->is_container()) return reply_to_page(req.reply, not_a_menu(*node));
    // The default is the end of the list. insert clamps its position, so position 10 into 3
    // children inserts at 3. prepend's 0 is always in range.
    std::size_t position = node->children().size();
    if (positioned) {
      std::uint64_t p = 0;
      if (!take_arg(req, read_u64_arg(req, "position"), p)) return;
      position = static_cast<std::size_t>(std::min<std::uint64_t>(p, position));
    } else if (at) {
      position = *at;
    }
    json items;
    if (!take_arg(req, read_json_arg(req, "items"), items)) return;
    // A list of items, or one item on its own ([rid, kind], a rid, an options object).
    bool one = !items.is_array() || (items.size() >= 2 && whole_number(items[0]) && items[1].is_string());
    json list = one ? json::array({items}) : items;
    // Items made from options take the container's channel, so their choices go to the same page
    // handler as the container's.
    Maker maker(req, node->channel());
    auto children = maker.resolve_all(list);
    if (!children) return reply_to_page(req.reply, Error{children.error()});
    // All of them or none: a refused item takes out those put in before it.
    for (std::size_t i = 0; i < children->size(); ++i) {
      if (auto r = node->insert(position + i, (*children)[i]); !r) {
        // The items inserted so far are removed again. The uncommitted Maker then closes any it
        // created for this command.
        for (std::size_t j = 0; j < i; ++j) node->remove(*(*children)[j]);
        return reply_to_page(req.reply, Error{r.error()});
      }
    }
    maker.commit();
    reply_to_page(req.reply, json(nullptr));
  }

  // The desktop's usual menu bar: the application's menu, Edit, View and Window.
  static json default_menu(const CommandRequest& req) {
    // p("X") gives {"item": "X"}. About is given with a null value, so its description is all
    // empty strings.
    auto p = [](const char* item) { return json{{"item", item}}; };
    json about{{"item", json{{"About", nullptr}}}};
    json items = json::array({
        json{{"text", app_settings(req.app).product_name},
             {"items", json::array({about, p("Separator"), p("Hide"), p("Separator"), p("Quit")})}},
        json{{"text", "Edit"},
             {"items", json::array({p("Undo"), p("Redo"), p("Separator"), p("Cut"), p("Copy"), p("Paste"),
                                    p("SelectAll")})}},
        json{{"text", "View"}, {"items", json::array({p("Fullscreen")})}},
        json{{"text", "Window"}, {"items", json::array({p("Minimize"), p("CloseWindow")})}},
    });
    return json{{"items", items}};
  }
};

}  // namespace

// Each call makes a new plugin instance.
std::shared_ptr<Plugin> make_menu_plugin() { return std::make_shared<MenuPlugin>(); }

}  // namespace qv::platform
