#include "platform/resources.h"

#include <vector>

#include "platform/bridge.h"

namespace qv::platform {

ResourceOwner resource_owner_of(const CommandRequest& req) {
  return ResourceOwner{req.window_label, req.document};
}

Result<std::uint64_t> ResourceTable::add(const ResourceOwner& owner,
                                         std::shared_ptr<PageResource> resource) {
  std::lock_guard lk(m_);
  std::size_t held = 0, kept = resource ? resource->bytes() : 0;
  for (const auto& [rid, e] : entries_) {
    if (!(e.owner == owner)) continue;
    ++held;
    if (e.resource) kept += e.resource->bytes();
  }
  if (held >= MAX_RESOURCES_PER_DOCUMENT) {
    return Error{format_text(TOO_MANY_RESOURCES, {std::to_string(MAX_RESOURCES_PER_DOCUMENT)})};
  }
  if (kept > MAX_RESOURCE_BYTES_PER_DOCUMENT) {
    return Error{format_text(RESOURCES_TOO_LARGE, {std::to_string(MAX_RESOURCE_BYTES_PER_DOCUMENT)})};
  }
  std::uint64_t rid = next_rid_++;
  entries_.emplace(rid, Entry{owner, std::move(resource)});
  return rid;
}

std::shared_ptr<PageResource> ResourceTable::find_any(const ResourceOwner& owner,
                                                      std::uint64_t rid) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || !(it->second.owner == owner)) return nullptr;
  return it->second.resource;
}

bool ResourceTable::close(const ResourceOwner& owner, std::uint64_t rid) {
  std::shared_ptr<PageResource> gone;
  {
    std::lock_guard lk(m_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || !(it->second.owner == owner)) return false;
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

std::mutex& app_state_creation() {
  static std::mutex m;
  return m;
}

std::shared_ptr<ResourceTable> resource_table(const AppContext& ctx) { return app_state<ResourceTable>(ctx); }

}  // namespace qv::platform
