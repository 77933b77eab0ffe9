// The pending-upload commands: list an organisation's pending uploads, read one in chunks,
// confirm it as uploaded.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "folder_watch/commands.h"
#include "support/json.h"

namespace qv::folder_watch {

using nlohmann::ordered_json;

std::vector<PendingUpload> pending_for_org(const std::map<std::uint64_t, PendingUpload>& pending,
                                           std::string_view org_id) {
  // Counted first, so that the copies are made once, in place, and never moved while the
  // list grows (thousands of records, taken under the state lock).
  std::size_t count = 0;
  for (const auto& [id, upload] : pending) count += upload.orgId == org_id;
  std::vector<PendingUpload> out;
  out.reserve(count);
  for (const auto& [id, upload] : pending) {
    if (upload.orgId == org_id) out.push_back(upload);
  }
  return out;
}

void sort_pending_by_id(std::vector<PendingUpload>& uploads) {
  std::stable_sort(uploads.begin(), uploads.end(),
                   [](const PendingUpload& a, const PendingUpload& b) { return a.id < b.id; });
}

ordered_json pending_upload_json(const PendingUpload& upload) {
  ordered_json o = ordered_json::object();
  o["id"] = upload.id;
  o["watchId"] = upload.watchId;
  o["orgId"] = upload.orgId;
  o["folderId"] = upload.folderId ? ordered_json(*upload.folderId) : ordered_json(nullptr);
  o["name"] = upload.name;
  o["mime"] = upload.mime;
  o["size"] = upload.size;
  o["tooLarge"] = upload.tooLarge;
  return o;
}

namespace {

// Appends the text as a JSON string. Printable ASCII other than the quote and the backslash
// stands as it is; any other text goes through the JSON writer, so that escapes and the
// replacement of bytes that are not UTF-8 are exactly json_compact's.
void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && u != '"' && u != '\\';
  });
  if (!plain) {
    out += qv::json::json_compact(ordered_json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Room for one record's text, so that the list is written into one string that never moves.
std::size_t record_room(const PendingUpload& u) {
  return 120 + u.watchId.size() + u.orgId.size() + (u.folderId ? u.folderId->size() : 4) + u.name.size() +
         u.mime.size();
}

void append_record(std::string& out, const PendingUpload& u) {
  if (out.size() > 1) out += ',';
  out += "{\"id\":";
  append_number(out, u.id);
  out += ",\"watchId\":";
  append_json_string(out, u.watchId);
  out += ",\"orgId\":";
  append_json_string(out, u.orgId);
  out += ",\"folderId\":";
  if (u.folderId) {
    append_json_string(out, *u.folderId);
  } else {
    out += "null";
  }
  out += ",\"name\":";
  append_json_string(out, u.name);
  out += ",\"mime\":";
  append_json_string(out, u.mime);
  out += ",\"size\":";
  append_number(out, u.size);
  out += u.tooLarge ? ",\"tooLarge\":true}" : ",\"tooLarge\":false}";
}

// The list of the uploads for which upload_of gives a record (nullptr leaves one out), in their
// order: sized in a first pass, written in a second.
template <class Uploads, class UploadOf>
std::string write_list(const Uploads& uploads, UploadOf upload_of) {
  std::size_t room = 2;
  for (const auto& item : uploads) {
    if (const PendingUpload* u = upload_of(item)) room += record_room(*u);
  }
  std::string out;
  out.reserve(room);
  out += '[';
  for (const auto& item : uploads) {
    if (const PendingUpload* u = upload_of(item)) append_record(out, *u);
  }
  out += ']';
  return out;
}

}  // namespace

std::string write_pending_list(const std::vector<PendingUpload>& uploads) {
  return write_list(uploads, [](const PendingUpload& u) { return &u; });
}

std::string write_pending_list(const std::map<std::uint64_t, PendingUpload>& pending, std::string_view org_id) {
  // The map is ordered by id: its order is the list's.
  return write_list(pending, [org_id](const auto& entry) -> const PendingUpload* {
    return entry.second.orgId == org_id ? &entry.second : nullptr;
  });
}

void remember_done(FolderWatchState& state, const std::string& fingerprint) {
  if (!state.done_set.insert(fingerprint).second) return;
  state.done_order.push_back(fingerprint);
  if (state.done_order.size() <= MAX_DONE_ENTRIES) return;
  // A store file may list a text more than once; a trimmed text stays known while a later
  // copy of it is still in the list, so done_set keeps matching done_order.
  std::unordered_set<std::string> trimmed;
  while (state.done_order.size() > MAX_DONE_ENTRIES) {
    trimmed.insert(std::move(state.done_order.front()));
    state.done_order.pop_front();
  }
  for (const std::string& kept : state.done_order) {
    if (trimmed.empty()) break;
    trimmed.erase(kept);
  }
  for (const std::string& gone : trimmed) state.done_set.erase(gone);
}

Awaitable<CommandReply> folder_uploads_pending(ShellWindow caller, std::string orgId) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  // The text is written under the lock straight from the records: no copies of them (they
  // would cost more than the text, for a list of thousands), and no sort, since the map's
  // order is the ids'.
  std::string list;
  {
    auto state = lock_folder_watch();
    list = write_pending_list(state->pending, orgId);
  }
  co_return qv::platform::JsonText{std::move(list)};
}

Awaitable<CommandReply> folder_uploads_read(ShellWindow caller, std::string orgId,
                                            std::uint64_t id, std::uint64_t offset,
                                            std::uint64_t len) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  std::string path, fingerprint;
  {
    auto state = lock_folder_watch();
    auto it = state->pending.find(id);
    if (it == state->pending.end() || it->second.orgId != orgId) {
      co_return qv::Error{std::string(GONE)};
    }
    if (it->second.tooLarge) co_return qv::Error{std::string(TOO_LARGE)};
    path = it->second.path;
    fingerprint = it->second.fingerprint;
  }
  // Named locals, not temporaries inside the co_await (GCC 12 destroys those twice).
  auto read = [path = std::move(path), fingerprint = std::move(fingerprint), offset, len] {
    return read_chunk(path, fingerprint, offset, len);
  };
  auto reading = qv::platform::start_blocking_job(std::move(read));
  auto job = co_await std::move(reading);
  if (!job.ok()) co_return qv::Error{job.error()};
  co_return std::move(job.value());
}

Awaitable<CommandReply> folder_uploads_done(ShellWindow caller, std::string orgId,
                                            std::uint64_t id) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  {
    auto state = lock_folder_watch();
    auto it = state->pending.find(id);
    if (it == state->pending.end() || it->second.orgId != orgId) co_return ordered_json(nullptr);
    const std::string fingerprint = std::move(it->second.fingerprint);
    state->pending.erase(it);
    remember_done(*state, fingerprint);
    save_store(*state);
  }
  co_return ordered_json(nullptr);
}

}  // namespace qv::folder_watch
