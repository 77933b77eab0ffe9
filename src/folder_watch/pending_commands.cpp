// The pending-upload commands: list an organisation's pending uploads, read one in chunks,
// confirm it as uploaded.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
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

TrimLook plan_confirmation_trim(FolderWatchState& state, std::string_view org_id, std::uint64_t id) {
  auto it = state.pending.find(id);
  if (it == state.pending.end() || it->second.orgId != org_id) return {};
  if (state.done_set.contains(it->second.fingerprint)) return {};  // no new entry, no trim
  return plan_trim(state);
}

std::optional<std::uint64_t> confirm_upload(FolderWatchState& state, StoreCommits& commits,
                                           std::string_view org_id, std::uint64_t id, std::uint64_t now_ms,
                                           const TrimLook& look) {
  auto it = state.pending.find(id);
  if (it == state.pending.end() || it->second.orgId != org_id) {
    // Confirmed already, and its write has not ended: this one is answered by that write.
    auto confirming = state.confirming.find(id);
    if (confirming != state.confirming.end() && confirming->second.orgId == org_id &&
        commits.follow(confirming->second.change)) {
      return confirming->second.change;
    }
    return std::nullopt;
  }
  PendingUpload upload = std::move(it->second);
  state.pending.erase(it);
  const bool known = state.done_set.contains(upload.fingerprint);
  std::vector<ForgottenEntry> forgotten = remember_done(state, upload.fingerprint, now_ms, look);
  std::string org(org_id);
  // Saved also when the fingerprint was known already.
  const std::uint64_t change = commits.submit(
      state,
      [upload = std::move(upload), known, forgotten = std::move(forgotten)](FolderWatchState& s) {
        // Undone newest first: the state is as this change left it.
        restore_forgotten(s, forgotten);
        if (!known) {
          if (!s.done_order.empty() && s.done_order.back() == upload.fingerprint) s.done_order.pop_back();
          s.done_set.erase(upload.fingerprint);
        }
        s.confirming.erase(upload.id);
        s.pending.emplace(upload.id, upload);
      },
      [id](FolderWatchState& s) { s.confirming.erase(id); });
  state.confirming[id] = ConfirmingUpload{std::move(org), change};
  return change;
}

Awaitable<std::optional<Result<void>>> confirm_and_save(FolderWatchCell& cell, StoreCommits& commits,
                                                        std::string org_id, std::uint64_t id) {
  TrimLook look;
  {
    auto state = cell.lock();
    look = plan_confirmation_trim(*state, org_id, id);
  }
  if (needs_files(look)) {
    // File status off the state lock and off the workers, as the poller takes it.
    auto job = [look = std::move(look)]() mutable {
      look_at_files(look);
      return std::move(look);
    };
    auto looking = qv::platform::start_blocking_job(std::move(job));
    auto looked = co_await std::move(looking);
    look = looked.ok() ? std::move(looked.value()) : TrimLook{};
  }
  std::optional<std::uint64_t> change;
  {
    auto state = cell.lock();
    change = confirm_upload(*state, commits, org_id, id, now_unix_ms(), look);
  }
  if (!change) co_return std::nullopt;
  auto committing = commits.committed(*change);
  Result<void> saved = co_await std::move(committing);
  co_return std::optional<Result<void>>(std::move(saved));
}

Awaitable<CommandReply> folder_uploads_done(ShellWindow caller, std::string orgId,
                                            std::uint64_t id) {
  if (auto ok = check_caller(caller); !ok.ok()) co_return qv::Error{ok.error()};
  // Answered once a store write holding the confirmation is on disk (also for a second
  // confirmation of an upload whose write runs); a failed one has undone it (the upload is
  // pending again) and its error is the reply, so the page may try again. Nothing confirmed
  // (an unknown id, another organisation's, one on disk already) is null.
  auto confirming = confirm_and_save(FOLDER_WATCH, store_commits(), std::move(orgId), id);
  std::optional<Result<void>> saved = co_await std::move(confirming);
  if (saved && !saved->ok()) co_return qv::Error{saved->error()};
  co_return ordered_json(nullptr);
}

}  // namespace qv::folder_watch
