#include "folder_watch/poller.h"

#include <algorithm>

#include "support/files.h"

namespace qv::folder_watch {

std::optional<std::string_view> media_type_for_path(std::string_view path) {
  auto name = qv::plain_file_name(std::filesystem::path(std::string(path)));
  if (!name || name->empty()) return std::nullopt;
  if (qv::lossy_utf8(*name) != *name) return std::nullopt;
  if (name->front() == '.') return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot + 1 == name->size()) return std::nullopt;
  std::string ext = name->substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& type : MEDIA_TYPES) {
    if (type.extension == ext) return type.mime;
  }
  return std::nullopt;
}

bool is_video(std::string_view mime) { return mime.starts_with("video/"); }

}  // namespace qv::folder_watch
