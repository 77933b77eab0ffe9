#pragma once
// The fingerprints of uploaded files beyond MAX_DONE_ENTRIES. A fingerprint is forgotten only
// once the catch-up scan can no longer offer its file: the file is gone, has another
// fingerprint now, no longer lies directly in a watched folder, or was neither born nor
// modified inside the catch-up window (nor since its watch was added). Whatever else stands
// in done_order stays, however old it is, and does not keep the entries behind it from being
// forgotten; the list stays oldest first.
//
// A confirmation trims in three steps: under the state lock plan_trim picks the entries to
// look at, going on from where the last one stopped; without the lock look_at_files takes the
// status of their files (at most TRIM_FILE_LOOKS a confirmation); under the lock again
// remember_done adds the new fingerprint and forgets what the looks allow. A trim whose looks
// at files left the list too long without forgetting any halves the looks of the next one,
// down to TRIM_MIN_FILE_LOOKS, so that a list whose files must all stay (a large import of
// today) costs a few looks a confirmation while the sweep goes on; a trim that forgets one
// gives the next the full number again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_watch/state.h"
#include "support/files.h"
#include "support/result.h"

namespace qv::folder_watch {

// done_order keeps at most this many fingerprints after a done that added one, unless more
// of them may still be offered by the catch-up scan.
inline constexpr std::size_t MAX_DONE_ENTRIES = 5000;
// The most files whose status one confirmation takes for its trim, and the fewest it takes
// after trims that found nothing to forget.
inline constexpr std::size_t TRIM_FILE_LOOKS = 256;
inline constexpr std::size_t TRIM_MIN_FILE_LOOKS = 8;

// A fingerprint's three parts; nothing for a text that is no fingerprint.
struct FingerprintParts {
  std::string_view path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};
std::optional<FingerprintParts> parse_fingerprint(std::string_view text);

// One entry of done_order that a trim looks at: where it stood when it was picked, its text,
// and, when its file has to be looked at, that file's status (taken by look_at_files).
struct TrimEntry {
  std::size_t index = 0;
  std::string text;
  bool needs_file = false;
  std::optional<qv::Result<qv::FileStatus>> status;
};
using TrimLook = std::vector<TrimEntry>;

// Under the state lock: the entries the next trim looks at, when one more fingerprint would
// take done_order beyond MAX_DONE_ENTRIES; as many as the list is too long, at most
// TRIM_FILE_LOOKS of them needing their file (fewer after fruitless trims), from
// state.trim_cursor on (which moves past them, so that confirmations at the same time look at
// different entries).
TrimLook plan_trim(FolderWatchState& state);

// How many files the next trim may look at.
std::size_t file_looks(const FolderWatchState& state);

// Without the lock: the status of the files of the entries that need one, not following a
// final symbolic link.
void look_at_files(TrimLook& look);
bool needs_files(const TrimLook& look);

// Whether the catch-up scan could still offer the file of a looked-at entry, at now_ms (ms
// since 1970; 0 when the clock stands before 1970).
bool may_be_offered(const TrimEntry& entry, const std::vector<Watch>& watches, std::uint64_t now_ms);

// An entry a trim took out of done_order, and where it stood.
struct ForgottenEntry {
  std::size_t index = 0;
  std::string text;
};

// Remembers an uploaded file's fingerprint: a new one goes to the back of done_order, and
// while done_order then holds more than MAX_DONE_ENTRIES the looked-at entries that
// may_be_offered no longer keeps are taken out, in the look's order. A known fingerprint
// changes nothing. A text leaves done_set only when no copy of it is left in done_order.
// Returns what was taken out, in the order it was; the caller holds the state lock.
std::vector<ForgottenEntry> remember_done(FolderWatchState& state, const std::string& fingerprint,
                                          std::uint64_t now_ms, const TrimLook& look);

// Puts back what remember_done took out (its undo, with the state as that call left it).
void restore_forgotten(FolderWatchState& state, const std::vector<ForgottenEntry>& forgotten);

}  // namespace qv::folder_watch
