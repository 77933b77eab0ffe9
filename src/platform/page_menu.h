#pragma once
// Menus that pages build ("plugin:menu|…"), kept as resources of the page's document: menus,
// submenus and items (normal, check, separator, predefined, icon), each a PageMenuNode named by
// its rid. A menu (or submenu) holds its children in order. A node stands in one place of one
// tree at most: it has one parent or none, so a tree holds each node once and its size is the
// number of nodes in it. A tree holds at most MAX_MENU_ENTRIES nodes below its top, nested at
// most MAX_MENU_DEPTH deep; texts are cut to MAX_MENU_TEXT_CHARS characters.
//
// A page menu becomes the window's menu bar (set_as_window_menu / set_as_app_menu) or a popup
// through the same menu model as the application's own menu (AppMenu / MenuEntry of
// backend.h, see to_menu_entries): the backend shows both the same way, and the application's
// own menu stands until a page menu replaces it.
//
// Events: every node remembers the callback channel and the window of the command that created
// it. When the user chooses an item (in the bar, a popup, or the tray's menu through
// activate_page_menu_item), the page gets
//   window.__SHELL__.__callback(<channel>, <item id>)
// in that window; a check item flips its checked state first. Predefined items do their own
// work and send nothing.
//
// Others (the tray) read a menu through snapshot(), hear of changes to it with
// watch_page_menu, and activate an item of it by rid. Everything here runs on the UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.h"
#include "platform/backend.h"
#include "platform/page_image.h"
#include "platform/resources.h"
#include "support/result.h"

namespace qv::platform {

// Far beyond any application's menus, and small enough that every operation on a tree (a
// change, a rebuild of the bar, a read by the tray) stays cheap.
inline constexpr std::size_t MAX_MENU_ENTRIES = 4096;
inline constexpr std::size_t MAX_MENU_DEPTH = 16;
// A label is a few words; a longer text is cut between characters.
inline constexpr std::size_t MAX_MENU_TEXT_CHARS = 256;
// The About dialog's copyright and credits may run to a few lines.
inline constexpr std::size_t MAX_ABOUT_TEXT_CHARS = 4096;

inline constexpr const char* MENU_ITEM_PLACED = "menu item {} already stands in a menu; remove it there first";
inline constexpr const char* MENU_HOLDS_ITSELF = "a submenu cannot hold itself";
inline constexpr const char* MENU_TOO_MANY_ENTRIES = "a menu may hold at most {} entries";
inline constexpr const char* MENU_TOO_DEEP = "menus may be nested at most {} deep";

// The text as a menu shows it: valid UTF-8 (ill-formed bytes replaced), at most max_chars
// characters.
std::string menu_text(std::string_view text, std::size_t max_chars = MAX_MENU_TEXT_CHARS);

enum class PageMenuKind { Menu, Submenu, Normal, Check, Separator, Predefined, Icon };

// The kind's name as pages send it: "Menu", "Submenu", "MenuItem", "Check", "Predefined",
// "Icon" (a separator is a "Predefined" item of the item "Separator").
std::string page_menu_kind_name(PageMenuKind kind);
std::optional<PageMenuKind> page_menu_kind_from_name(const std::string& name);

// A node as others read it: the tree below it, copied.
struct PageMenuItemView {
  std::uint64_t rid = 0;
  PageMenuKind kind = PageMenuKind::Normal;
  std::string id;    // the page's id of the item (made up when the page gave none)
  std::string text;  // "&" marks the access key, as in MenuEntry::label
  bool enabled = true;
  bool checked = false;                    // Check only
  std::optional<std::string> accelerator;  // as the page gave it, e.g. "CmdOrCtrl+S"
  std::shared_ptr<const RgbaImage> icon;   // Icon (and Submenu) only; may be null
  std::optional<StandardMenuItem> predefined;  // Predefined only (not for a separator)
  std::vector<PageMenuItemView> children;  // Menu and Submenu only
};

class PageMenuNode final : public PageResource {
 public:
  PageMenuNode(PageMenuKind kind, std::string id, ResourceOwner owner, std::uint64_t channel);
  ~PageMenuNode() override;
  PageMenuNode(const PageMenuNode&) = delete;
  PageMenuNode& operator=(const PageMenuNode&) = delete;

  PageMenuKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  std::uint64_t rid() const { return rid_; }
  const ResourceOwner& owner() const { return owner_; }
  // The callback channel of the command that created it (0: none).
  std::uint64_t channel() const { return channel_; }
  bool is_container() const { return kind_ == PageMenuKind::Menu || kind_ == PageMenuKind::Submenu; }

  PageMenuItemView snapshot() const;

  // Fields (each setter tells the watchers of every menu that holds this node).
  const std::string& text() const { return text_; }
  // Cut as menu_text does.
  void set_text(std::string_view text);
  // A predefined item whose work has no counterpart here is never enabled.
  bool enabled() const;
  void set_enabled(bool enabled);
  bool checked() const { return checked_; }
  void set_checked(bool checked);
  const std::optional<std::string>& accelerator() const { return accelerator_; }
  void set_accelerator(std::optional<std::string> accelerator);
  const std::shared_ptr<const RgbaImage>& icon() const { return icon_; }
  void set_icon(std::shared_ptr<const RgbaImage> icon);
  const std::optional<StandardMenuItem>& predefined() const { return predefined_; }
  void set_predefined(std::optional<StandardMenuItem> item) { predefined_ = item; }
  // What a predefined About item shows beyond the application's name and version: name and
  // version cut as menu_text does, copyright and credits (a few lines) at MAX_ABOUT_TEXT_CHARS.
  const AboutDescription& about() const { return about_; }
  void set_about(AboutDescription about);

  // Children (containers only).
  const std::vector<std::shared_ptr<PageMenuNode>>& children() const { return children_; }
  // The container this node stands in, or null.
  const PageMenuNode* parent() const { return parent_; }
  // The nodes below this one, at any depth.
  std::size_t entries() const { return entries_; }
  // Inserts at position (clamped to the end). Errors: not a container, a child that is a Menu,
  // a child that holds this node (a menu inside itself), a child that stands in a menu
  // already, a tree that would pass MAX_MENU_ENTRIES or MAX_MENU_DEPTH.
  Result<void> insert(std::size_t position, std::shared_ptr<PageMenuNode> child);
  // Removes the child, which then stands nowhere; false when it is not one.
  bool remove(const PageMenuNode& child);
  // Removes the child at position; null when there is none.
  std::shared_ptr<PageMenuNode> remove_at(std::size_t position);
  // The node of that rid or item id in this tree (this node included), else null.
  std::shared_ptr<PageMenuNode> find(std::uint64_t rid) const;
  std::shared_ptr<PageMenuNode> find_by_id(const std::string& id) const;

  // Set once, when the resource table has named it.
  void set_rid(std::uint64_t rid) { rid_ = rid; }
  // Bound to the application, so that changes reach the watchers (set when created).
  void bind(const AppContext& ctx);
  void release() override;
  // Its icon's pixels count against the document's budget.
  KeptBytes kept() const override { return kept_pixels(icon_); }

 private:
  void changed();
  void detach(PageMenuNode& child);

  PageMenuKind kind_;
  std::string id_;
  ResourceOwner owner_;
  std::uint64_t channel_ = 0;
  std::uint64_t rid_ = 0;
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
  std::optional<std::string> accelerator_;
  std::shared_ptr<const RgbaImage> icon_;
  std::optional<StandardMenuItem> predefined_;
  AboutDescription about_;
  std::vector<std::shared_ptr<PageMenuNode>> children_;
  // The parent holds this node; it clears the link when it goes first (UI thread only).
  PageMenuNode* parent_ = nullptr;
  std::size_t entries_ = 0;
  std::weak_ptr<void> app_;  // the application core, for change notices
  bool released_ = false;
};

// The owner's menu node of that rid, else null.
std::shared_ptr<PageMenuNode> find_page_menu(const AppContext& ctx, const ResourceOwner& owner,
                                             std::uint64_t rid);

// Calls on_change (UI thread) after every change in the tree of root (a field of a node in it,
// a child inserted or removed anywhere below), and once with the menu gone when root is
// released. Gives an id for unwatch_page_menu.
using PageMenuWatcher = std::function<void(bool gone)>;
std::uint64_t watch_page_menu(const AppContext& ctx, const std::shared_ptr<PageMenuNode>& root,
                              PageMenuWatcher on_change);
void unwatch_page_menu(const AppContext& ctx, std::uint64_t watch_id);

// The user chose the item of that rid in the tree of root: a check item flips, a predefined
// item does its own work on the window of root's document (window), any other enabled item
// sends its id to its page's callback. False when root holds no enabled item of that rid.
bool activate_page_menu_item(const AppContext& ctx, const std::shared_ptr<PageMenuNode>& root,
                             std::uint64_t item_rid);

// The tree's children in the common menu model, item ids standing for the nodes' rids
// (page_menu_entry_id); the backend's menu handler gives such an id back.
std::vector<MenuEntry> to_menu_entries(const PageMenuNode& menu);
std::string page_menu_entry_id(std::uint64_t rid);
std::optional<std::uint64_t> page_menu_rid_of_entry(const std::string& entry_id);

}  // namespace qv::platform
