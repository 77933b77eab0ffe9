#pragma once
// The seven folder-upload page commands and what they share: the caller guard, the page's
// view of a watch (WatchInfo), the one-picker-at-a-time flag and the chunk reader.
//
// Each command has a body, which takes the calling window and the arguments already read and
// gives its reply, and a task entry (run_folder_uploads_*), which the page-command dispatcher
// starts for a request: it takes the calling window, reads the arguments by key in order
// (an argument error is the reply and the body does not run), runs the body and answers the
// page once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "folder_watch/done_list.h"
#include "folder_watch/state.h"
#include "support/shareable_bytes.h"
#include "platform/app_context.h"
#include "platform/bridge.h"
#include "platform/runtime.h"
#include "support/result.h"

namespace qv::folder_watch {

using ShellWindow = qv::platform::ShellWindow;
using CommandRequest = qv::platform::CommandRequest;
template <class T>
using Awaitable = qv::platform::Awaitable<T>;

// Error texts the page receives.
inline constexpr std::string_view NOT_ALLOWED = "not allowed";
inline constexpr std::string_view NOT_A_FOLDER = "not a folder";
inline constexpr std::string_view ELSEWHERE_FORMAT = "elsewhere:{}";
inline constexpr std::string_view GONE = "gone";
inline constexpr std::string_view TOO_LARGE = "too large";
inline constexpr std::string_view CHANGED = "changed";

inline constexpr std::string_view PICKER_TITLE = "Choose a folder to upload from";
inline constexpr std::string_view PICKER_START_FOLDER = "Downloads";
inline constexpr std::string_view WATCH_ID_PREFIX = "w";

// The most bytes one read returns, whatever the page asks for.
inline constexpr std::uint64_t MAX_READ_BYTES = 16777216;

// True while a folder_uploads_add request owns the folder picker. Claimed and released only
// by atomic exchange.
extern std::atomic<bool> PICKER_OPEN;

// What a body answers: a JSON value, raw bytes, or an error text.
using CommandReply = qv::platform::CommandReply;

// Admits only the web application's page, over https on the default port, in the window
// "main"; every refusal is "not allowed". Waits for the UI thread to tell the page's URL.
Result<void> check_caller(const ShellWindow& caller);

// One watched folder as the page sees it.
struct WatchInfo {
  std::string id;
  std::string name;
  std::string displayPath;
  std::string orgId;
  std::string workspaceName;
  std::optional<std::string> folderId;
  std::optional<std::string> folderName;
};

WatchInfo make_watch_info(const Watch& watch, const std::optional<std::string>& home);
// The JSON object, members in field order, absent texts as null.
nlohmann::ordered_json write_watch_info(const WatchInfo& info);
// The object, or null when there is none.
nlohmann::ordered_json watch_info_reply(const std::optional<WatchInfo>& info);
// The first watch whose folder equals path component by component, or none.
const Watch* find_watch_by_path(const std::vector<Watch>& watches,
                                const std::filesystem::path& path);
qv::Error not_a_folder_error();

// Holds PICKER_OPEN for one add request: set back to false when the claim goes, whether the
// request finished or was discarded while it waited for the picker.
class PickerClaim {
 public:
  // Claims the picker; holds() is false when another request has it.
  PickerClaim() : held_(!PICKER_OPEN.exchange(true)) {}
  ~PickerClaim() {
    if (held_) PICKER_OPEN.exchange(false);
  }
  PickerClaim(const PickerClaim&) = delete;
  PickerClaim& operator=(const PickerClaim&) = delete;
  bool holds() const { return held_; }

 private:
  bool held_;
};

// ---- pending uploads ----

// Copies of the pending uploads of that organisation, in the map's order.
std::vector<PendingUpload> pending_for_org(const std::map<std::uint64_t, PendingUpload>& pending,
                                           std::string_view org_id);
void sort_pending_by_id(std::vector<PendingUpload>& uploads);
nlohmann::ordered_json pending_upload_json(const PendingUpload& upload);
// The compact JSON array of the uploads, each as pending_upload_json gives it, written straight
// into one text: the same text as json_compact of that array, without the value tree.
std::string write_pending_list(const std::vector<PendingUpload>& uploads);
// The same text for the uploads of that organisation, ascending by id, written straight from
// the map (under the state lock): what pending_for_org and sort_pending_by_id give, without
// the copies.
std::string write_pending_list(const std::map<std::uint64_t, PendingUpload>& pending, std::string_view org_id);

// Reads up to min(len, MAX_READ_BYTES) bytes from offset, after checking that the file is
// still the regular file with that fingerprint. Opens without following a final symbolic
// link. Errors: "gone", "changed", or the system's "{} (os error {})" text. Blocking: run it on
// the blocking pool, never with the state lock held.
// A chunk of LARGE_BUFFER bytes or more comes in a memory file, filled by the kernel straight
// from the page cache, so that it reaches the page without another copy here; a smaller one
// in ordinary memory.
Result<qv::ShareableBytes> read_chunk(const std::string& path, const std::string& fingerprint,
                                      std::uint64_t offset, std::uint64_t len);

class StoreCommits;  // commit.h
// Under the state lock: what the trim of a confirmation of that id looks at (plan_trim), when
// the confirmation would add a new fingerprint; nothing otherwise.
TrimLook plan_confirmation_trim(FolderWatchState& state, std::string_view org_id, std::uint64_t id);
// What folder_uploads_done does under the state lock: the pending upload of that id and
// organisation leaves, its fingerprint is remembered and the list trimmed (remember_done,
// with the look of plan_confirmation_trim after look_at_files), and the change is submitted
// for saving, with the undo that brings all of it back. Returns the change's number; for an
// id whose confirmation is still being written (by that organisation), that confirmation's
// change, followed once more; nothing (nothing changed, nothing to save) when no pending
// upload of the organisation has the id.
std::optional<std::uint64_t> confirm_upload(FolderWatchState& state, StoreCommits& commits,
                                           std::string_view org_id, std::uint64_t id, std::uint64_t now_ms,
                                           const TrimLook& look);
// folder_uploads_done after its caller check, over a cell and its group commit: the trim's
// looks (on the blocking pool), the confirmation, and the wait for its write. Nothing when
// nothing was confirmed; else the write's answer.
Awaitable<std::optional<Result<void>>> confirm_and_save(FolderWatchCell& cell, StoreCommits& commits,
                                                        std::string org_id, std::uint64_t id);

// ---- bodies ----

Awaitable<CommandReply> folder_uploads_list(ShellWindow caller);
Awaitable<CommandReply> folder_uploads_add(ShellWindow caller, std::string orgId,
                                           std::string workspaceName,
                                           std::optional<std::string> folderId,
                                           std::optional<std::string> folderName);
Awaitable<CommandReply> folder_uploads_retarget(ShellWindow caller, std::string id,
                                                std::optional<std::string> folderId,
                                                std::optional<std::string> folderName);
Awaitable<CommandReply> folder_uploads_remove(ShellWindow caller, std::string id);
Awaitable<CommandReply> folder_uploads_pending(ShellWindow caller, std::string orgId);
Awaitable<CommandReply> folder_uploads_read(ShellWindow caller, std::string orgId,
                                            std::uint64_t id, std::uint64_t offset,
                                            std::uint64_t len);
Awaitable<CommandReply> folder_uploads_done(ShellWindow caller, std::string orgId,
                                            std::uint64_t id);

// ---- task entries for the dispatcher ----

Awaitable<void> run_folder_uploads_list(CommandRequest req);
Awaitable<void> run_folder_uploads_add(CommandRequest req);
Awaitable<void> run_folder_uploads_retarget(CommandRequest req);
Awaitable<void> run_folder_uploads_remove(CommandRequest req);
Awaitable<void> run_folder_uploads_pending(CommandRequest req);
Awaitable<void> run_folder_uploads_read(CommandRequest req);
Awaitable<void> run_folder_uploads_done(CommandRequest req);

}  // namespace qv::folder_watch
