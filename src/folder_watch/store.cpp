/*
 * Reads and writes the store file that holds the watched folders and the done fingerprints.
 * Start-up goes through read_store, which locates the file through the path service, reads it
 * whole and parses it with the static JSON readers below. A missing file gives an empty store, a
 * file that cannot be read gives its error, and one that does not parse gives an empty store with
 * no error. Saves turn the watches and done list into pretty JSON with store_text and replace the
 * file through a temporary beside it. save_store refuses while start-up has marked the store
 * unreadable.
 */
#include "folder_watch/store.h"

#include <cerrno>
#include <system_error>

#include "platform/paths.h"
#include "support/files.h"
#include "support/json.h"

namespace qv::folder_watch {

namespace {

// Used by both write_store_text and remove_store_leftovers, so the leftovers removed at start are
// named the way a cut-short save names its temporary.
constexpr std::string_view TEMP_EXTENSION = "json.tmp";

const qv::json::Reader<Watch>& watch_reader() {
  // Built on the first call and reused after that. The keys are the ones store_text writes, listed
  // in Watch's member order, so a saved file reads back.
  static const qv::json::Reader<Watch> reader = qv::json::RecordReader<Watch>("Watch")
                                                    .field("id", &Watch::id)
                                                    .field("path", &Watch::path)
                                                    .field("orgId", &Watch::orgId)
                                                    .field("workspaceName", &Watch::workspaceName)
                                                    .field("folderId", &Watch::folderId)
                                                    .field("folderName", &Watch::folderName)
                                                    .field("since", &Watch::since)
                                                    .accept_array_form()
                                                    .reader();
  return reader;
}

// The value of "watches": an array whose every element is a watch.
qv::json::Reader<std::vector<Watch>> read_watch_list() { return qv::json::array_reader(watch_reader()); }

// The value of "done": an array of texts, oldest first, duplicates kept.
qv::json::Reader<std::vector<std::string>> read_done_list() {
  return qv::json::array_reader(qv::json::string_reader());
}

const qv::json::Reader<Stored>& stored_reader() {
  // The same for the whole file: "watches" and "done" are read with the list readers above.
  static const qv::json::Reader<Stored> reader =
      qv::json::RecordReader<Stored>("Stored")
          .field("watches", &Stored::watches, read_watch_list())
          .field("done", &Stored::done, read_done_list())
          .accept_array_form()
          .reader();
  return reader;
}

// An absent text is written as JSON null, so every saved watch has both a folderId and a
// folderName key.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

std::optional<std::filesystem::path> store_file_path(const AppContext& app) {
  auto folder = require_path_service(app)->app_data_folder();
  if (!folder.ok()) return std::nullopt;
  return std::filesystem::path(qv::platform::path_join(folder.value(), std::string(STORE_FILE_NAME)));
}

std::optional<Stored> parse_store(std::string_view text) {
  // Any parse failure becomes nothing, and the reader's error text is dropped.
  auto stored = qv::json::read_text(text, stored_reader());
  if (!stored.ok()) return std::nullopt;
  return std::move(stored).value();
}

LoadedStore read_store_file(const std::filesystem::path& path) {
  auto bytes = qv::read_whole_file(path);
  if (!bytes.ok()) {
    // Missing (the file, or a folder on the way to it) is the empty store of a first start;
    // anything standing at the name that cannot be read is the user's data all the same.
    const bool nothing_there = (bytes.error() == qv::os_error_text(ENOENT) ||
                                bytes.error() == qv::os_error_text(ENOTDIR)) &&
                               !qv::file_status_nofollow(path).ok();
    if (nothing_there) return {};
    return LoadedStore{{}, bytes.error()};
  }
  auto stored = parse_store(bytes.value());
  // Content that does not parse gives the empty store with no read error, so a later save may
  // replace it.
  if (!stored) return {};
  return LoadedStore{std::move(*stored), std::nullopt};
}

LoadedStore read_store(const AppContext& app) {
  auto path = store_file_path(app);
  // A data folder with no name gives an empty store and no error.
  if (!path) return {};
  return read_store_file(*path);
}

// Drops the read error; only read_store's caller can use it to block saves.
Stored load_store(const AppContext& app) { return read_store(app).stored; }

std::string store_text(const std::vector<Watch>& watches, const std::deque<std::string>& done) {
  // ordered_json keeps insertion order, so "watches" comes before "done" and each watch's keys
  // follow Watch's member order; done is written oldest first, duplicates included.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  nlohmann::ordered_json& list = doc["watches"] = nlohmann::ordered_json::array();
  for (const auto& watch : watches) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = watch.id;
    item["path"] = watch.path;
    item["orgId"] = watch.orgId;
    item["workspaceName"] = watch.workspaceName;
    item["folderId"] = optional_text(watch.folderId);
    item["folderName"] = optional_text(watch.folderName);
    item["since"] = watch.since;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json& fingerprints = doc["done"] = nlohmann::ordered_json::array();
  for (const auto& text : done) fingerprints.push_back(text);
  return qv::json::json_pretty(doc);
}

Result<void> write_store_text(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    // Its failure shows in the write that follows.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  // Written to the temporary file first and renamed over the store only when complete, so a
  // failed write leaves the previous store as it was.
  return qv::replace_file_atomically(path, text, TEMP_EXTENSION);
}

Result<void> save_store_to(const std::filesystem::path& path, const std::vector<Watch>& watches,
                           const std::deque<std::string>& done) {
  return write_store_text(path, store_text(watches, done));
}

Result<void> save_store(const FolderWatchState& state) {
  // Checked before anything else, so a store that could not be read at start is never written over
  // in this run.
  if (state.store_unreadable) return make_error(std::string(STORE_UNREADABLE));
  auto path = store_file_path(state.app);
  // A data folder with no name writes nothing and still answers success.
  if (!path) return {};
  return save_store_to(*path, state.watches, state.done_order);
}

void remove_store_leftovers(const AppContext& app) {
  if (auto path = store_file_path(app)) qv::remove_leftover_temporaries(*path, TEMP_EXTENSION);
}

}  // namespace qv::folder_watch
