/*
 * Keeps the page resources of one application, keyed by rid, each tagged with its owner (window
 * label and document). add caps each document's count and kept bytes, and check_change lets a
 * resource ask before it grows. close, drop_window and clear take entries out under the lock but
 * call release after unlocking, so release never runs with the mutex held. drop_window also bumps
 * a per-window mark that document_current compares, so a caller can tell whether its document's
 * resources were dropped while it waited. The plugin gives pages "plugin:resources|close".
 */
#include "platform/resources.h"

#include <unordered_set>
#include <vector>

#include "platform/bridge.h"
#include "platform/command_table.h"

namespace qv::platform {

ResourceOwner resource_owner_of(const CommandRequest& req) {
  return ResourceOwner{req.window_label, req.document};
}

// Callers hold m_. A buffer shared by several resources counts once, by address: two images on one
// 1 MB buffer add 1 MB, not 2. The changing resource counts as replacement instead of its present
// size.
std::size_t ResourceTable::total_locked(const ResourceOwner& owner, const PageResource* changing,
                                       const KeptBytes* replacement) const {
  std::unordered_set<const void*> counted;
  std::size_t total = 0;
  auto count = [&](const KeptBytes& k) {
    total += k.own;
    for (const auto& [buffer, size] : k.shared)
      if (counted.insert(buffer).second) total += size;
  };
  bool changing_held = false;
  for (const auto& [rid, e] : entries_) {
    if (!(e.owner == owner) || !e.resource) continue;
    if (e.resource.get() == changing) {
      changing_held = true;
      if (replacement) count(*replacement);
      continue;
    }
    count(e.resource->kept());
  }
  // A resource not in the table yet counts as it is about to be added.
  if (changing && !changing_held) count(replacement ? *replacement : changing->kept());
  return total;
}

Result<std::uint64_t> ResourceTable::add(const ResourceOwner& owner,
                                         std::shared_ptr<PageResource> resource) {
  std::lock_guard lk(m_);
  std::size_t held = 0;
  // The loop adds a bool, 1 for each entry of this owner.
  for (const auto& [rid, e] : entries_) held += e.owner == owner;
  if (held >= MAX_RESOURCES_PER_DOCUMENT) {
    return Error{format_text(TOO_MANY_RESOURCES, {std::to_string(MAX_RESOURCES_PER_DOCUMENT)})};
  }
  // The new resource is not in the table yet, so total_locked counts it as about to be added.
  if (total_locked(owner, resource.get(), nullptr) > MAX_RESOURCE_BYTES_PER_DOCUMENT) {
    return Error{format_text(RESOURCES_TOO_LARGE, {std::to_string(MAX_RESOURCE_BYTES_PER_DOCUMENT)})};
  }
  // Rids only grow, so a closed rid is not handed out again.
  std::uint64_t rid = next_rid_++;
  entries_.emplace(rid, Entry{owner, std::move(resource)});
  return rid;
}

Result<void> ResourceTable::check_change(const ResourceOwner& owner, const PageResource& changing,
                                         const KeptBytes& replacement) const {
  std::lock_guard lk(m_);
  // e.g. before swapping an icon, replacement describes the new pixels, and the old ones no longer
  // count.
  if (total_locked(owner, &changing, &replacement) > MAX_RESOURCE_BYTES_PER_DOCUMENT)
    return Error{format_text(RESOURCES_TOO_LARGE, {std::to_string(MAX_RESOURCE_BYTES_PER_DOCUMENT)})};
  return {};
}

std::size_t ResourceTable::kept_bytes(const ResourceOwner& owner) const {
  std::lock_guard lk(m_);
  return total_locked(owner, nullptr, nullptr);
}

std::shared_ptr<PageResource> ResourceTable::find_any(const ResourceOwner& owner,
                                                      std::uint64_t rid) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(rid);
  // A rid held by another owner answers the same as an unknown rid.
  if (it == entries_.end() || !(it->second.owner == owner)) return nullptr;
  return it->second.resource;
}

bool ResourceTable::close(const ResourceOwner& owner, std::uint64_t rid) {
  std::shared_ptr<PageResource> gone;
  {
    std::lock_guard lk(m_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || !(it->second.owner == owner)) return false;
    // The entry leaves the map under the lock; release runs below, after unlocking.
    gone = std::move(it->second.resource);
    entries_.erase(it);
  }
  if (gone) gone->release();
  return true;
}

void ResourceTable::drop_window(const std::string& window_label, std::uint64_t keep_document) {
  std::vector<std::shared_ptr<PageResource>> gone;
  {
    std::lock_guard lk(m_);
    Drops& d = drops_[window_label];
    ++d.count;
    // keep_document 0 drops every document of the window; otherwise that document's entries stay.
    d.kept_document = keep_document;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const ResourceOwner& o = it->second.owner;
      if (o.window_label == window_label && (keep_document == 0 || o.document != keep_document)) {
        gone.push_back(std::move(it->second.resource));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : gone) if (r) r->release();
}

void ResourceTable::clear() {
  // Swapping the whole map out leaves the table empty at once; each resource is released after
  // unlocking.
  std::map<std::uint64_t, Entry> gone;
  {
    std::lock_guard lk(m_);
    gone.swap(entries_);
  }
  for (auto& [rid, e] : gone) if (e.resource) e.resource->release();
}

std::size_t ResourceTable::count(const ResourceOwner& owner) const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& [rid, e] : entries_) n += e.owner == owner;
  return n;
}

std::uint64_t ResourceTable::document_mark(const std::string& window_label) const {
  std::lock_guard lk(m_);
  auto it = drops_.find(window_label);
  return it == drops_.end() ? 0 : it->second.count;
}

bool ResourceTable::document_current(const ResourceOwner& owner, std::uint64_t mark) const {
  std::lock_guard lk(m_);
  auto it = drops_.find(owner.window_label);
  // mark comes from document_mark. No drop since means current. After drops, only the last one's
  // kept document counts: with mark 2, then drop_window(label, 7), document 7 is current and
  // document 5 is not.
  if (it == drops_.end() || it->second.count == mark) return true;
  return owner.document != 0 && it->second.kept_document == owner.document;
}

std::mutex& app_state_creation() {
  // A function-local static, so every caller shares the one mutex.
  static std::mutex m;
  return m;
}

std::shared_ptr<ResourceTable> resource_table(const AppContext& ctx) { return app_state<ResourceTable>(ctx); }

namespace {

class ResourcesPlugin final : public TablePlugin {
 public:
  ResourcesPlugin() : TablePlugin("resources") {
    add("close", [](CommandRequest& req) {
      std::uint64_t rid = 0;
      if (!take_arg(req, read_u64_arg(req, "rid"), rid)) return;
      // The same answer comes for an unknown rid and for one held by another document.
      if (!resource_table(req.app)->close(resource_owner_of(req), rid))
        return reply_to_page(req.reply, Error{format_text(RESOURCE_NOT_FOUND, {std::to_string(rid)})});
      // Success answers the page with null.
      reply_to_page(req.reply, nlohmann::ordered_json(nullptr));
    });
  }
};

}  // namespace

std::shared_ptr<Plugin> make_resources_plugin() { return std::make_shared<ResourcesPlugin>(); }

}  // namespace qv::platform
