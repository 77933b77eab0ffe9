#pragma once
// Page resources: native objects that a page creates through a command (images, menus and
// their items, tray icons), named by a numeric resource id ("rid") that later commands pass
// back. Each belongs to the document that made it, named by its window's label and the
// document's generation; it goes when the page closes it ("plugin:resources|close") or when
// that document is gone. A document can only find and close its own resources.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_context.h"
#include "platform/bridge.h"
#include "support/result.h"

namespace qv::platform {

class Plugin;

// The memory a resource keeps for its page, counted against its document's budget: buffers
// that other resources of the document may keep as well (pixels an image shares with the menu
// items and tray icons made from it), named by their address and counted once per document,
// and bytes of its own.
struct KeptBytes {
  std::vector<std::pair<const void*, std::size_t>> shared;
  std::size_t own = 0;
};

// A native object held for a page. release() runs once, when the table lets it go (closed,
// its document gone, or the application ending), with the table's lock not held.
class PageResource {
 public:
  virtual ~PageResource() = default;
  virtual void release() {}
  // The memory it keeps for the page now (read under the table's lock: it must take no lock).
  virtual KeptBytes kept() const { return {}; }
};

// The document a resource belongs to.
struct ResourceOwner {
  std::string window_label;
  std::uint64_t document = 0;  // the document's generation (0: not known)
  bool operator==(const ResourceOwner&) const = default;
};

ResourceOwner resource_owner_of(const CommandRequest& req);

// How many resources one document may hold at once.
inline constexpr std::size_t MAX_RESOURCES_PER_DOCUMENT = 1024;
// How much memory (PageResource::kept) one document's resources may keep at once.
inline constexpr std::size_t MAX_RESOURCE_BYTES_PER_DOCUMENT = std::size_t(256) << 20;
// Errors ({} = the rid, resp. the cap).
inline constexpr const char* RESOURCE_NOT_FOUND = "resource {} not found";
inline constexpr const char* TOO_MANY_RESOURCES = "a page may hold at most {} resources";
inline constexpr const char* RESOURCES_TOO_LARGE = "a page's resources may keep at most {} bytes";

class ResourceTable {
 public:
  // Gives the new resource's rid (never 0, never reused), or TOO_MANY_RESOURCES /
  // RESOURCES_TOO_LARGE.
  Result<std::uint64_t> add(const ResourceOwner& owner, std::shared_ptr<PageResource> resource);
  // Whether the owner's resources stay within the budget when `changing` (one of them, or one
  // about to be added) keeps `replacement` instead of what it keeps now: RESOURCES_TOO_LARGE
  // when not. Asked before a resource takes on more memory (a new icon).
  Result<void> check_change(const ResourceOwner& owner, const PageResource& changing,
                            const KeptBytes& replacement) const;
  // What the owner's resources keep, each shared buffer counted once.
  std::size_t kept_bytes(const ResourceOwner& owner) const;
  // The owner's resource of that rid and type, else null.
  template <class T>
  std::shared_ptr<T> find(const ResourceOwner& owner, std::uint64_t rid) const {
    return std::dynamic_pointer_cast<T>(find_any(owner, rid));
  }
  std::shared_ptr<PageResource> find_any(const ResourceOwner& owner, std::uint64_t rid) const;
  // Releases the owner's resource; false when the owner has none of that rid.
  bool close(const ResourceOwner& owner, std::uint64_t rid);
  // Releases every resource of the window's documents other than keep_document (all of them
  // when keep_document is 0).
  void drop_window(const std::string& window_label, std::uint64_t keep_document = 0);
  void clear();
  std::size_t count(const ResourceOwner& owner) const;

  // For work that answers later (an image decoded off the UI thread): a mark of the window's
  // documents taken when the command came, and whether its document still shows (no document
  // of the window was let go since the mark, or the last one let go kept this document).
  std::uint64_t document_mark(const std::string& window_label) const;
  bool document_current(const ResourceOwner& owner, std::uint64_t mark) const;

 private:
  struct Entry {
    ResourceOwner owner;
    std::shared_ptr<PageResource> resource;
  };
  struct Drops {
    std::uint64_t count = 0;
    std::uint64_t kept_document = 0;
  };
  // The owner's total with `changing` counted as `replacement` (lock held).
  std::size_t total_locked(const ResourceOwner& owner, const PageResource* changing,
                           const KeptBytes* replacement) const;
  mutable std::mutex m_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, Drops> drops_;  // by window label
};

// The application's resource table (made on first use, kept as one of its services).
std::shared_ptr<ResourceTable> resource_table(const AppContext& ctx);

// The calling document's resource of type T that the command's "rid" argument names: the
// argument's error, or RESOURCE_NOT_FOUND when the document holds none of that rid and type.
template <class T>
Result<std::shared_ptr<T>> read_resource_arg(const CommandRequest& req) {
  auto rid = read_u64_arg(req, "rid");
  if (!rid) return Error{rid.error()};
  auto found = resource_table(req.app)->find<T>(resource_owner_of(req), *rid);
  if (!found) return make_error(format_text(RESOURCE_NOT_FOUND, {std::to_string(*rid)}));
  return found;
}

// "plugin:resources|close" {rid}: releases a resource of the calling document (answers null,
// or RESOURCE_NOT_FOUND).
std::shared_ptr<Plugin> make_resources_plugin();

// The application's one T, made on first use and kept as one of its services.
std::mutex& app_state_creation();
template <class T>
std::shared_ptr<T> app_state(const AppContext& ctx) {
  std::lock_guard lk(app_state_creation());
  auto found = ctx.try_service<T>();
  if (!found) {
    found = std::make_shared<T>();
    ctx.manage(found);
  }
  return found;
}

}  // namespace qv::platform
