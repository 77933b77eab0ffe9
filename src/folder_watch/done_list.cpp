#include "folder_watch/done_list.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "folder_watch/scan.h"

namespace qv::folder_watch {

namespace {

// How U+FFFD stands in UTF-8: a fingerprint shows the bytes of a name that is not UTF-8 so.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The watches whose folder is the parent of the fingerprint's file.
std::vector<const Watch*> watches_of(std::string_view path, const std::vector<Watch>& watches) {
  std::vector<const Watch*> found;
  const auto split = split_plain_name(path);
  if (!split || split->parent.empty()) return found;
  for (const Watch& watch : watches) {
    if (is_same_folder(watch.path, split->parent)) found.push_back(&watch);
  }
  return found;
}

// The entry's file has to be looked at: the text is a fingerprint of a file directly inside a
// watched folder. Anything else is forgotten without a look.
bool file_matters(std::string_view text, const std::vector<Watch>& watches) {
  const auto parts = parse_fingerprint(text);
  return parts && !watches_of(parts->path, watches).empty();
}

bool is_gone(const std::string& error) {
  return error == qv::os_error_text(ENOENT) || error == qv::os_error_text(ENOTDIR);
}

// Where the text stands in done_order before `end`: at the hint, or the nearest copy, looked
// for first towards the front (where entries taken out meanwhile have moved it).
std::optional<std::size_t> find_near(const std::deque<std::string>& order, std::size_t hint,
                                     const std::string& text, std::size_t end) {
  if (end == 0) return std::nullopt;
  const std::size_t start = std::min(hint, end - 1);
  for (std::size_t i = start + 1; i-- > 0;) {
    if (order[i] == text) return i;
  }
  for (std::size_t i = start + 1; i < end; ++i) {
    if (order[i] == text) return i;
  }
  return std::nullopt;
}

// A text that a store file lists more than once stays known while a copy of it is left.
void drop_from_set(FolderWatchState& state, const std::vector<ForgottenEntry>& forgotten) {
  if (forgotten.empty()) return;
  // Without such texts (the set as large as the list was) each forgotten one was the only
  // copy: no need to look through the list.
  if (state.done_set.size() == state.done_order.size() + forgotten.size()) {
    for (const ForgottenEntry& entry : forgotten) state.done_set.erase(entry.text);
    return;
  }
  constexpr std::size_t FEW = 8;
  if (forgotten.size() <= FEW) {
    for (const ForgottenEntry& entry : forgotten) {
      if (std::find(state.done_order.begin(), state.done_order.end(), entry.text) == state.done_order.end()) {
        state.done_set.erase(entry.text);
      }
    }
    return;
  }
  std::unordered_set<std::string> left;
  for (const ForgottenEntry& entry : forgotten) left.insert(entry.text);
  for (const std::string& kept : state.done_order) {
    if (left.empty()) break;
    left.erase(kept);
  }
  for (const std::string& text : left) state.done_set.erase(text);
}

}  // namespace

std::size_t file_looks(const FolderWatchState& state) {
  const unsigned halvings = std::min(state.trim_fruitless, 16u);
  return std::max(TRIM_MIN_FILE_LOOKS, TRIM_FILE_LOOKS >> halvings);
}

std::optional<FingerprintParts> parse_fingerprint(std::string_view text) {
  const auto last = text.rfind('|');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto middle = text.rfind('|', last - 1);
  if (middle == std::string_view::npos) return std::nullopt;
  const auto size = parse_decimal(text.substr(middle + 1, last - middle - 1));
  const auto mtime = parse_decimal(text.substr(last + 1));
  if (!size || !mtime) return std::nullopt;
  return FingerprintParts{text.substr(0, middle), *size, *mtime};
}

TrimLook plan_trim(FolderWatchState& state) {
  TrimLook look;
  const std::size_t size = state.done_order.size();
  if (size + 1 <= MAX_DONE_ENTRIES) return look;
  const std::size_t need = size + 1 - MAX_DONE_ENTRIES;
  if (state.trim_cursor >= size) state.trim_cursor = 0;
  const std::size_t most_files = file_looks(state);
  std::size_t files = 0;
  for (std::size_t walked = 0; walked < size && look.size() < need && files < most_files; ++walked) {
    const std::size_t i = state.trim_cursor;
    state.trim_cursor = i + 1 == size ? 0 : i + 1;
    TrimEntry entry;
    entry.index = i;
    entry.text = state.done_order[i];
    entry.needs_file = file_matters(entry.text, state.watches);
    files += entry.needs_file;
    look.push_back(std::move(entry));
  }
  return look;
}

bool needs_files(const TrimLook& look) {
  return std::any_of(look.begin(), look.end(), [](const TrimEntry& e) { return e.needs_file; });
}

void look_at_files(TrimLook& look) {
  for (TrimEntry& entry : look) {
    if (!entry.needs_file) continue;
    const auto parts = parse_fingerprint(entry.text);
    if (!parts) continue;
    entry.status = qv::file_status_nofollow(std::string(parts->path));
  }
}

bool may_be_offered(const TrimEntry& entry, const std::vector<Watch>& watches, std::uint64_t now_ms) {
  const auto parts = parse_fingerprint(entry.text);
  if (!parts) return false;  // no file has such a fingerprint
  const std::vector<const Watch*> found = watches_of(parts->path, watches);
  if (found.empty()) return false;  // the scan only lists watched folders
  // Not looked at (a watch of its folder came after the plan, or the look failed): kept.
  if (!entry.status) return true;
  const auto& status = *entry.status;
  if (!status.ok()) {
    // An error other than absence may pass (a folder closed for a while, a failing disk).
    if (!is_gone(status.error())) return true;
    // A name that was not UTF-8 cannot be looked at through its fingerprint's text.
    return parts->path.find(REPLACEMENT) != std::string_view::npos;
  }
  if (make_fingerprint(parts->path, status->size, status->modified_ms()) != entry.text) return false;
  // As the catch-up scan judges the file: born or modified since the cutoff.
  const std::uint64_t t = std::max(status->birth_ms(), status->modified_ms());
  const std::uint64_t window_start = now_ms >= CATCH_UP_WINDOW_MS ? now_ms - CATCH_UP_WINDOW_MS : 0;
  return std::any_of(found.begin(), found.end(),
                     [&](const Watch* watch) { return t >= std::max(window_start, watch->since); });
}

std::vector<ForgottenEntry> remember_done(FolderWatchState& state, const std::string& fingerprint,
                                          std::uint64_t now_ms, const TrimLook& look) {
  std::vector<ForgottenEntry> forgotten;
  if (!state.done_set.insert(fingerprint).second) return forgotten;
  state.done_order.push_back(fingerprint);
  bool looked_at_files = false, forgot_by_file = false;
  for (const TrimEntry& entry : look) {
    if (state.done_order.size() <= MAX_DONE_ENTRIES) break;
    looked_at_files = looked_at_files || entry.status.has_value();
    if (may_be_offered(entry, state.watches, now_ms)) continue;
    // Not the new fingerprint at the back, which was not known when the look was planned.
    const auto at = find_near(state.done_order, entry.index, entry.text, state.done_order.size() - 1);
    if (!at) continue;  // another confirmation took it out meanwhile
    state.done_order.erase(state.done_order.begin() + static_cast<std::ptrdiff_t>(*at));
    if (*at < state.trim_cursor) --state.trim_cursor;
    forgotten.push_back(ForgottenEntry{*at, entry.text});
    forgot_by_file = forgot_by_file || entry.status.has_value();
  }
  if (forgot_by_file) {
    state.trim_fruitless = 0;
  } else if (looked_at_files && state.done_order.size() > MAX_DONE_ENTRIES) {
    ++state.trim_fruitless;
  }
  drop_from_set(state, forgotten);
  return forgotten;
}

void restore_forgotten(FolderWatchState& state, const std::vector<ForgottenEntry>& forgotten) {
  for (auto it = forgotten.rbegin(); it != forgotten.rend(); ++it) {
    const std::size_t at = std::min(it->index, state.done_order.size());
    state.done_order.insert(state.done_order.begin() + static_cast<std::ptrdiff_t>(at), it->text);
    if (at < state.trim_cursor) ++state.trim_cursor;
    state.done_set.insert(it->text);
  }
}

}  // namespace qv::folder_watch
