#pragma once
// The store file: the watched folders and the fingerprints of uploaded files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "folder_watch/state.h"

namespace qv::folder_watch {

// The data folder joined with the store file's name; nothing when the folder has no name.
std::optional<std::filesystem::path> store_file_path(const AppContext& app);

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
