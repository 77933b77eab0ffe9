// The pending-upload commands: list an organisation's pending uploads, read one in chunks,
// confirm it as uploaded.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "folder_watch/commands.h"
#include "folder_watch/commit.h"
#include "folder_watch/scan.h"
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

std::uint64_t fingerprint_mtime_ms(std::string_view fingerprint) {
  const auto bar = fingerprint.rfind('|');
  if (bar == std::string_view::npos) return 0;
  const std::string_view digits = fingerprint.substr(bar + 1);
  std::uint64_t ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (error != std::errc{} || end != digits.data() + digits.size()) return 0;
  return ms;
}

std::vector<std::string> remember_done(FolderWatchState& state, const std::string& fingerprint,
                                       std::uint64_t now_ms) {
  std::vector<std::string> forgotten;
  if (!state.done_set.insert(fingerprint).second) return forgotten;
  state.done_order.push_back(fingerprint);
  // Beyond the limit the oldest goes only while the catch-up scan can no longer find its file:
  // one modified before the window's start is never offered by the scan, and a file changed
  // since has another fingerprint. A recent one stays, however many there are.
  const std::uint64_t cutoff = now_ms >= CATCH_UP_WINDOW_MS ? now_ms - CATCH_UP_WINDOW_MS : 0;
  while (state.done_order.size() > MAX_DONE_ENTRIES && fingerprint_mtime_ms(state.done_order.front()) < cutoff) {
    forgotten.push_back(std::move(state.done_order.front()));
    state.done_order.pop_front();
  }
  if (forgotten.empty()) return forgotten;
  // A store file may list a text more than once; a trimmed text stays known while a later
  // copy of it is still in the list, so done_set keeps matching done_order.
  std::unordered_set<std::string> trimmed(forgotten.begin(), forgotten.end());
  for (const std::string& kept : state.done_order) {
    if (trimmed.empty()) break;
    trimmed.erase(kept);
  }
  for (const std::string& gone : trimmed) state.done_set.erase(gone);
  return forgotten;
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

std::optional<std::uint64_t> confirm_upload(FolderWatchState& state, StoreCommits& commits,
                                           std::string_view org_id, std::uint64_t id, std::uint64_t now_ms) {
  auto it = state.pending.find(id);
  if (it == state.pending.end() || it->second.orgId != org_id) return std::nullopt;
  PendingUpload upload = std::move(it->second);
  state.pending.erase(it);
  const bool known = state.done_set.contains(upload.fingerprint);
  std::vector<std::string> forgotten = remember_done(state, upload.fingerprint, now_ms);
  // Saved also when the fingerprint was known already.
  return commits.submit(state, [upload = std::move(upload), known, forgotten = std::move(forgotten)](FolderWatchState& s) {
    if (!known) {
      // Undone newest first, so the fingerprint is the last entry again.
      if (!s.done_order.empty() && s.done_order.back() == upload.fingerprint) s.done_order.pop_back();
      s.done_set.erase(upload.fingerprint);
    }
    for (auto old = forgotten.rbegin(); old != forgotten.rend(); ++old) {
      s.done_order.push_front(*old);
      s.done_set.insert(*old);
    }
    s.pending.emplace(upload.id, upload);
  });
}

Awaitable<CommandReply> folder_uploads_done(ShellWindow caller, std::string orgId,
                                            std::uint64_t id) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  StoreCommits& commits = store_commits();
  std::optional<std::uint64_t> change;
  {
    auto state = lock_folder_watch();
    change = confirm_upload(*state, commits, orgId, id, now_unix_ms());
  }
  if (!change) co_return ordered_json(nullptr);
  // Answered once a store write holding the confirmation is on disk; a failed one has undone
  // it (the upload is pending again) and its error is the reply, so the page may try again.
  auto committing = commits.committed(*change);
  Result<void> saved = co_await std::move(committing);
  if (!saved.ok()) co_return qv::Error{saved.error()};
  co_return ordered_json(nullptr);
}

}  // namespace qv::folder_watch
