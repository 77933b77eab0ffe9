/*
 * Keeps the menus that pages build as trees of PageMenuNode. Each node owns its children and
 * points back at its parent, and insert and detach keep a count of the entries below each node up
 * to date along the path to the top. The tree edits and the setters other than set_about call
 * changed(), which calls every watcher whose root is one of the node's ancestors; release() calls
 * with true the watchers of that very node. activate_page_menu_item runs a chosen item, and
 * to_menu_entries turns a menu's children into MenuEntry values whose ids page_menu_rid_of_entry
 * reads back into rids.
 */
#include "platform/page_menu.h"

#include <algorithm>
#include <map>

#include "platform/app_core.h"
#include "platform/events.h"
#include "platform/menu.h"
#include "support/files.h"
#include "support/text.h"

namespace qv::platform {

namespace {

// Prefix of the ids given to native menu entries, with the rid after it in decimal: rid 42 gives
// "page-menu:42".
constexpr std::string_view ENTRY_PREFIX = "page-menu:";

// The watchers of an application, kept as one of its services (UI thread).
struct PageMenuWatchers {
  // One watcher. Its root is held weakly, so a watch does not keep a menu alive.
  struct Watch {
    std::weak_ptr<PageMenuNode> root;
    const PageMenuNode* root_address = nullptr;  // to know the root when it is being released
    PageMenuWatcher fn;
  };
  // Keyed by the id that watch_page_menu returns. Ids only grow, so this map visits watchers in
  // the order they were added.
  std::map<std::uint64_t, Watch> watches;
  std::uint64_t next_id = 1;
};
std::shared_ptr<PageMenuWatchers> watchers_of(const AppContext& ctx) { return app_state<PageMenuWatchers>(ctx); }

// The application a node was bound to, or nothing once it is gone; a node never bound holds an
// empty weak_ptr, which also gives nothing.
std::optional<AppContext> context_of(const std::weak_ptr<void>& app) {
  auto core = std::static_pointer_cast<detail::AppCore>(app.lock());
  if (!core) return std::nullopt;
  return AppContext(core);
}

// The node's tree: the node, its parent, and so on up to the top.
template <typename Fn>
void for_each_ancestor(const PageMenuNode* node, Fn fn) {
  for (; node; node = node->parent()) fn(node);
}

// How far below it the deepest node of the subtree lies (0 for a leaf).
std::size_t height_of(const PageMenuNode& node) {
  std::size_t h = 0;
  // A leaf gives 0, so a submenu holding only leaves has height 1.
  for (const auto& c : node.children()) h = std::max(h, 1 + height_of(*c));
  return h;
}

}  // namespace

// Makes the text valid UTF-8, then counts each byte that is not a continuation byte (10xxxxxx) as
// a character start. It cuts at the start of character max_chars + 1, so a multi-byte character is
// never split: with max_chars 2, "héllo" keeps "hé", three bytes.
std::string menu_text(std::string_view text, std::size_t max_chars) {
  std::string out = lossy_utf8(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) {
      out.resize(i);
      break;
    }
  }
  return out;
}

// Separator and Predefined share the name "Predefined", so page_menu_kind_from_name gives
// Predefined back for both.
std::string page_menu_kind_name(PageMenuKind kind) {
  switch (kind) {
    case PageMenuKind::Menu: return "Menu";
    case PageMenuKind::Submenu: return "Submenu";
    case PageMenuKind::Normal: return "MenuItem";
    case PageMenuKind::Check: return "Check";
    case PageMenuKind::Separator:
    case PageMenuKind::Predefined: return "Predefined";
    case PageMenuKind::Icon: return "Icon";
  }
  return "MenuItem";
}

// The inverse of page_menu_kind_name for the names it produces; any other spelling, case included,
// gives nothing.
std::optional<PageMenuKind> page_menu_kind_from_name(const std::string& name) {
  if (name == "Menu") return PageMenuKind::Menu;
  if (name == "Submenu") return PageMenuKind::Submenu;
  if (name == "MenuItem") return PageMenuKind::Normal;
  if (name == "Check") return PageMenuKind::Check;
  if (name == "Predefined") return PageMenuKind::Predefined;
  if (name == "Icon") return PageMenuKind::Icon;
  return std::nullopt;
}

PageMenuNode::PageMenuNode(PageMenuKind kind, std::string id, ResourceOwner owner, std::uint64_t channel)
    : kind_(kind), id_(std::move(id)), owner_(std::move(owner)), channel_(channel) {}

PageMenuNode::~PageMenuNode() {
  // Only a node that stands nowhere goes (a parent holds its children): its children become
  // the tops of their own trees.
  for (const auto& c : children_)
    if (c->parent_ == this) c->parent_ = nullptr;
}

// Copies the node and its whole subtree; enabled is the effective value from enabled(), not the
// stored flag.
PageMenuItemView PageMenuNode::snapshot() const {
  PageMenuItemView v;
  v.rid = rid_;
  v.kind = kind_;
  v.id = id_;
  v.text = text_;
  v.enabled = enabled();
  v.checked = checked_;
  v.accelerator = accelerator_;
  v.icon = icon_;
  v.predefined = predefined_;
  for (const auto& c : children_) v.children.push_back(c->snapshot());
  return v;
}

void PageMenuNode::set_text(std::string_view text) {
  text_ = menu_text(text);
  changed();
}
void PageMenuNode::set_about(AboutDescription about) {
  about.name = menu_text(about.name);
  about.version = menu_text(about.version);
  about.copyright = menu_text(about.copyright, MAX_ABOUT_TEXT_CHARS);
  about.credits = menu_text(about.credits, MAX_ABOUT_TEXT_CHARS);
  about_ = std::move(about);
}
// A predefined item counts as enabled only where standard_menu_item_works_here accepts it,
// whatever set_enabled was given.
bool PageMenuNode::enabled() const {
  return enabled_ && (!predefined_ || standard_menu_item_works_here(*predefined_));
}
void PageMenuNode::set_enabled(bool enabled) {
  enabled_ = enabled;
  changed();
}
void PageMenuNode::set_checked(bool checked) {
  checked_ = checked;
  changed();
}
void PageMenuNode::set_accelerator(std::optional<std::string> accelerator) {
  accelerator_ = std::move(accelerator);
  changed();
}
void PageMenuNode::set_icon(std::shared_ptr<const RgbaImage> icon) {
  icon_ = std::move(icon);
  changed();
}

// Refuses, in this order: a node that holds no items, no child, a Menu as child, a child on this
// node's own path to the top (a cycle), a child already placed, too many entries, and too much
// depth. Nothing changes before all these checks pass.
Result<void> PageMenuNode::insert(std::size_t position, std::shared_ptr<PageMenuNode> child) {
  if (!is_container()) return make_error("a " + page_menu_kind_name(kind_) + " holds no items");
  if (!child) return make_error("no menu item given");
  if (child->kind() == PageMenuKind::Menu) return make_error("a menu cannot be an item of another menu");
  const PageMenuNode* top = this;
  std::size_t depth = 0;  // of this node below the top
  bool holds_itself = false;
  // One walk up finds the top (whose entries_ counts its whole tree), this node's depth below it,
  // and whether the child lies on the path.
  for_each_ancestor(this, [&](const PageMenuNode* n) {
    holds_itself = holds_itself || n == child.get();
    top = n;
    depth += n != this;
  });
  if (holds_itself) return make_error(MENU_HOLDS_ITSELF);
  if (child->parent_) return make_error(format_text(MENU_ITEM_PLACED, {std::to_string(child->rid())}));
  // A top counting 10 entries and a child holding 3 give 10 + 1 + 3 = 14 against the cap.
  if (top->entries_ + 1 + child->entries_ > MAX_MENU_ENTRIES)
    return make_error(format_text(MENU_TOO_MANY_ENTRIES, {std::to_string(MAX_MENU_ENTRIES)}));
  // The child's deepest node would lie depth + 1 + its height below the top: this node at depth 2
  // and a child of height 1 give 4.
  if (depth + 1 + height_of(*child) > MAX_MENU_DEPTH)
    return make_error(format_text(MENU_TOO_DEEP, {std::to_string(MAX_MENU_DEPTH)}));
  // Adds the child and all its entries to this node and every ancestor, so each entries_ stays the
  // count of nodes below it.
  const std::size_t added = 1 + child->entries_;
  for (PageMenuNode* n = this; n; n = n->parent_) n->entries_ += added;
  child->parent_ = this;
  // A position past the end appends.
  position = std::min(position, children_.size());
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), std::move(child));
  changed();
  return {};
}

// Undoes insert's counting. The caller has already taken the child out of children_, and no
// watcher is called here.
void PageMenuNode::detach(PageMenuNode& child) {
  const std::size_t removed = 1 + child.entries_;
  for (PageMenuNode* n = this; n; n = n->parent_) n->entries_ -= removed;
  child.parent_ = nullptr;
}

// Matches by address, and only among direct children; otherwise returns false. Moving the pointer
// out keeps the node alive through detach.
bool PageMenuNode::remove(const PageMenuNode& child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() != &child) continue;
    auto gone = std::move(*it);
    children_.erase(it);
    detach(*gone);
    changed();
    return true;
  }
  return false;
}

// An out-of-range position removes nothing and returns null. The removed node is returned so the
// caller can keep it or place it again.
std::shared_ptr<PageMenuNode> PageMenuNode::remove_at(std::size_t position) {
  if (position >= children_.size()) return nullptr;
  auto gone = children_[position];
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
  detach(*gone);
  changed();
  return gone;
}

// Searches depth first in child order, below this node only. The node itself never matches, which
// is why activate_page_menu_item checks the root on its own.
std::shared_ptr<PageMenuNode> PageMenuNode::find(std::uint64_t rid) const {
  for (const auto& c : children_) {
    if (c->rid() == rid) return c;
    if (auto found = c->find(rid)) return found;
  }
  return nullptr;
}

// The same walk by id; when ids repeat, the first found depth first wins.
std::shared_ptr<PageMenuNode> PageMenuNode::find_by_id(const std::string& id) const {
  for (const auto& c : children_) {
    if (c->id() == id) return c;
    if (auto found = c->find_by_id(id)) return found;
  }
  return nullptr;
}

// Held weakly and as void, so a node does not keep the application alive; changed() and release()
// do nothing until this is called.
void PageMenuNode::bind(const AppContext& ctx) { app_ = std::static_pointer_cast<void>(ctx.core_ptr()); }

// Does nothing for an unbound node, a gone application, or an application without the watcher
// service.
void PageMenuNode::changed() {
  auto ctx = context_of(app_);
  if (!ctx) return;
  auto watchers = ctx->try_service<PageMenuWatchers>();
  if (!watchers) return;
  // The watched roots that hold this node are among its ancestors (at most MAX_MENU_DEPTH).
  std::vector<const PageMenuNode*> tree;
  for_each_ancestor(this, [&tree](const PageMenuNode* n) { tree.push_back(n); });
  // The watchers are copied out before any runs, so a watcher may add or remove watches without
  // disturbing the loop.
  std::vector<PageMenuWatcher> hit;
  for (const auto& [id, w] : watchers->watches) {
    // A root is recognised by address only while it is alive, since a freed root's address could
    // belong to another node.
    if (w.root.expired() || std::find(tree.begin(), tree.end(), w.root_address) == tree.end()) continue;
    hit.push_back(w.fn);
  }
  for (const auto& fn : hit) fn(false);
}

// Runs once per node; matching by address alone finds the watches of this very node.
void PageMenuNode::release() {
  if (released_) return;
  released_ = true;
  auto ctx = context_of(app_);
  if (!ctx) return;
  auto watchers = ctx->try_service<PageMenuWatchers>();
  if (!watchers) return;
  std::vector<PageMenuWatcher> hit;
  for (const auto& [id, w] : watchers->watches)
    if (w.root_address == this) hit.push_back(w.fn);
  for (const auto& fn : hit) fn(true);
}

std::shared_ptr<PageMenuNode> find_page_menu(const AppContext& ctx, const ResourceOwner& owner, std::uint64_t rid) {
  return resource_table(ctx)->find<PageMenuNode>(owner, rid);
}

// Creates the watcher service when it does not exist yet; the returned id is what
// unwatch_page_menu takes.
std::uint64_t watch_page_menu(const AppContext& ctx, const std::shared_ptr<PageMenuNode>& root,
                              PageMenuWatcher on_change) {
  auto watchers = watchers_of(ctx);
  std::uint64_t id = watchers->next_id++;
  watchers->watches[id] = PageMenuWatchers::Watch{root, root.get(), std::move(on_change)};
  return id;
}

// An unknown id, or an application without watchers, is ignored.
void unwatch_page_menu(const AppContext& ctx, std::uint64_t watch_id) {
  if (auto watchers = ctx.try_service<PageMenuWatchers>()) watchers->watches.erase(watch_id);
}

namespace {

// A predefined item chosen outside a window's own menu (the tray's menu): the work it names on
// the window of the document that made it.
void run_predefined(const AppContext& ctx, StandardMenuItem item, const std::string& label) {
  // When quit_if_chosen takes the item's id, nothing more is done.
  if (quit_if_chosen(ctx, standard_menu_item_id(item))) return;
  Backend& b = *ctx.core().backend;
  switch (item) {
    case StandardMenuItem::Minimize:
      (void)b.minimize(label);
      break;
    case StandardMenuItem::Hide:
    case StandardMenuItem::CloseWindow:
      // The application keeps running with its window hidden, as its close button does.
      (void)b.hide(label);
      break;
    case StandardMenuItem::ToggleFullScreen:
      // Reads the current state to flip it; an unknown window is left alone.
      if (auto info = b.window_info(label)) (void)b.set_fullscreen(label, !info->fullscreen);
      break;
    default:
      // Editing commands act on a focused page, About and the rest on a window's own menu.
      break;
  }
}

}  // namespace

// Returns false and does nothing for a missing root, an unknown rid, a disabled item, a container
// or a separator. A predefined item runs its work on its owner's window. Any other item is flipped
// first if it is a check item, which calls the watchers, and then sends its id to the page on its
// channel; channel 0 sends nothing.
bool activate_page_menu_item(const AppContext& ctx, const std::shared_ptr<PageMenuNode>& root,
                             std::uint64_t item_rid) {
  if (!root) return false;
  auto node = root->rid() == item_rid ? root : root->find(item_rid);
  if (!node || !node->enabled() || node->is_container() || node->kind() == PageMenuKind::Separator) return false;
  if (node->kind() == PageMenuKind::Predefined) {
    if (node->predefined()) run_predefined(ctx, *node->predefined(), node->owner().window_label);
    return true;
  }
  if (node->kind() == PageMenuKind::Check) node->set_checked(!node->checked());
  if (node->channel() != 0)
    send_page_callback(ctx, node->owner().window_label, node->channel(), nlohmann::ordered_json(node->id()),
                       node->owner().document);
  return true;
}

std::string page_menu_entry_id(std::uint64_t rid) { return std::string(ENTRY_PREFIX) + std::to_string(rid); }

std::optional<std::uint64_t> page_menu_rid_of_entry(const std::string& entry_id) {
  // Takes only the prefix followed by one or more decimal digits.
  if (!entry_id.starts_with(ENTRY_PREFIX) || entry_id.size() == ENTRY_PREFIX.size()) return std::nullopt;
  std::uint64_t rid = 0;
  for (std::size_t i = ENTRY_PREFIX.size(); i < entry_id.size(); ++i) {
    char c = entry_id[i];
    // A digit is taken only while rid * 10 + 9 still fits in 64 bits, so rid never overflows:
    // "page-menu:42" gives 42.
    if (c < '0' || c > '9' || rid > (UINT64_MAX - 9) / 10) return std::nullopt;
    rid = rid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return rid;
}

// Converts the children only, since the node itself is the menu.
std::vector<MenuEntry> to_menu_entries(const PageMenuNode& menu) {
  std::vector<MenuEntry> out;
  for (const auto& c : menu.children()) {
    MenuEntry e;
    e.id = page_menu_entry_id(c->rid());
    e.label = c->text();
    e.enabled = c->enabled();
    if (c->accelerator()) e.accelerator = parse_accelerator(*c->accelerator());
    switch (c->kind()) {
      case PageMenuKind::Separator:
        e.kind = MenuEntry::Kind::Separator;
        break;
      case PageMenuKind::Predefined:
        // A predefined node without a standard item becomes a separator.
        if (!c->predefined()) {
          e.kind = MenuEntry::Kind::Separator;
          break;
        }
        e.kind = MenuEntry::Kind::Standard;
        e.standard = *c->predefined();
        // Takes the standard item's id rather than a page-menu id, so page_menu_rid_of_entry does
        // not read it back.
        e.id = standard_menu_item_id(*c->predefined());
        e.about = c->about();
        break;
      case PageMenuKind::Check:
        e.kind = MenuEntry::Kind::Check;
        e.checked = c->checked();
        break;
      case PageMenuKind::Submenu:
        e.kind = MenuEntry::Kind::Submenu;
        e.icon = c->icon();
        // Submenus carry their icon and their children, converted recursively.
        e.children = to_menu_entries(*c);
        break;
      case PageMenuKind::Icon:
        e.icon = c->icon();
        break;
      case PageMenuKind::Menu:
      case PageMenuKind::Normal:
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qv::platform
