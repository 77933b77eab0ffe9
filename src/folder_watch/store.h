#pragma once
// The store file: the watched folders and the fingerprints of uploaded files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "folder_watch/state.h"

namespace qv::folder_watch {

// What every save answers in a run that could not read the store file at start.
inline constexpr std::string_view STORE_UNREADABLE = "the folder-upload store cannot be read";
// The line on standard error that says so: the store path, then the read's error.
inline constexpr std::string_view UNREADABLE_STORE_FORMAT =
    "[folder-uploads] {} cannot be read ({}); it is left as it is and nothing is saved to it until the next start";

// The data folder joined with the store file's name; nothing when the folder has no name.
std::optional<std::filesystem::path> store_file_path(const AppContext& app);

// What start-up reads: the store's content (empty when the file is missing, cannot be read or
// does not parse) and, for a file that exists but cannot be read (an I/O error, a permission
// refused, a folder or a dangling link in its place), the read's error. A file that reads but
// does not parse is no read error: a save may replace it.
struct LoadedStore {
  Stored stored;
  std::optional<std::string> unreadable;
};
LoadedStore read_store(const AppContext& app);
LoadedStore read_store_file(const std::filesystem::path& path);

// The store file's content, or an empty Stored when it cannot be located, read or parsed.
Stored load_store(const AppContext& app);

// The text save_store writes, and its reader (nothing for anything but an accepted form).
std::string store_text(const std::vector<Watch>& watches, const std::deque<std::string>& done);
std::optional<Stored> parse_store(std::string_view text);

// Writes the store's text to the store path through its temporary file
// ("folder-uploads.json.tmp" beside it), creating the missing folders first; the error is the
// write's.
Result<void> write_store_text(const std::filesystem::path& path, std::string_view text);
Result<void> save_store_to(const std::filesystem::path& path, const std::vector<Watch>& watches,
                           const std::deque<std::string>& done);

// Removes the temporary files that saves of earlier versions left beside the store file
// when they were cut short (replace_file_atomically names them).
void remove_store_leftovers(const AppContext& app);

}  // namespace qv::folder_watch
