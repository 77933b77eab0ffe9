#pragma once
// Pending uploads as the poller makes them, for the benchmarks of the pending list: odd ids
// belong to PENDING_ORG, even ones to another organisation; every fifth has no folder id, every
// fourth is a video.
#include <cstdint>
#include <string>

#include "folder_watch/state.h"

namespace fwbench {

inline constexpr const char* PENDING_ORG = "org-bench";

inline qv::folder_watch::PendingUpload pending_record(std::uint64_t id) {
  qv::folder_watch::PendingUpload p;
  p.id = id;
  p.watchId = "w" + std::to_string(1765000000000 + id % 3);
  p.orgId = id % 2 ? PENDING_ORG : "org-other";
  if (id % 5) p.folderId = "folder-" + std::to_string(id % 7);
  p.name = "IMG_" + std::to_string(20250000 + id) + (id % 4 ? ".jpg" : ".mp4");
  p.mime = id % 4 ? "image/jpeg" : "video/mp4";
  p.size = 1000000 + id * 7919;
  p.path = "/home/ann/Pictures/Camera Uploads/" + p.name;
  p.fingerprint = p.path + "|" + std::to_string(p.size) + "|" + std::to_string(1765000000000 + id);
  return p;
}

}  // namespace fwbench
