/*
 * Declares two record types shaped like the store file and one JSON reader for each, built by
 * binding JSON member names to struct fields. stored_reader reuses watch_reader through
 * array_reader for its watches list, so its first call also builds the Watch reader.
 */
#pragma once
// A record pair shaped like the store file's (watches with optional members, fingerprints),
// shared by the JSON reader's tests and its benchmark.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace qv_test {

struct Watch {
  std::string id, path, orgId, workspaceName;
  std::optional<std::string> folderId, folderName;
  // since starts at zero, so a Watch built without input still holds a defined value.
  uint64_t since = 0;
};
struct Stored {
  std::vector<Watch> watches;
  std::vector<std::string> done;
};

// Each reader is a function-local static, built once on the first call and then shared by
// reference; the language makes that initialisation happen once even across threads.
inline const qv::json::Reader<Watch>& watch_reader() {
  static const qv::json::Reader<Watch> r = qv::json::RecordReader<Watch>("Watch")
                                               .field("id", &Watch::id)
                                               .field("path", &Watch::path)
                                               .field("orgId", &Watch::orgId)
                                               .field("workspaceName", &Watch::workspaceName)
                                               .field("folderId", &Watch::folderId)
                                               .field("folderName", &Watch::folderName)
                                               .field("since", &Watch::since)
                                               .accept_array_form();
  return r;
}

inline const qv::json::Reader<Stored>& stored_reader() {
  static const qv::json::Reader<Stored> r =
      qv::json::RecordReader<Stored>("Stored")
          .field("watches", &Stored::watches, qv::json::array_reader(watch_reader()))
          .field("done", &Stored::done)
          .accept_array_form();
  return r;
}

}  // namespace qv_test
