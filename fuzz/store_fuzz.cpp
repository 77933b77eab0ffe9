// The store reader: any bytes read without a crash; the reader accepts exactly the stores that a
// reference reading written here from the file's rules accepts, with the same watches, field
// by field, and the same fingerprints in the same order; and what the writer makes of an
// accepted store reads back as the same store.
//
// The reference: one JSON value (nlohmann's parser) with no byte-order mark; an object with
// "watches" and "done", each once, other members skipped, or an array of exactly those two;
// "watches" an array of watches, each an object ("id", "path", "orgId", "workspaceName" and
// "since" required, "folderId" and "folderName" missing or null for none, no key twice) or an
// array of exactly seven elements in field order; texts are strings; "since" a whole number
// from 0 to 2^64 - 1 written without fraction or exponent; "done" an array of strings. The
// rules leave open whether a watch may repeat a key that is not one of its fields, and so does
// this check.
#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "folder_watch/store.h"
#include "fuzz.h"

namespace {

using qv::folder_watch::Stored;
using qv::folder_watch::Watch;
using json = nlohmann::json;

constexpr const char* WATCH_FIELDS[] = {"id", "path", "orgId", "workspaceName", "folderId", "folderName", "since"};

bool is_watch_field(const std::string& key) {
  for (const char* f : WATCH_FIELDS)
    if (key == f) return true;
  return false;
}

// Finds the keys that an object of the store or of a watch repeats (the parsed value keeps
// only one of them).
class RepeatFinder : public nlohmann::json_sax<json> {
 public:
  bool repeated_field = false;  // "watches" or "done" in the store, a field in a watch
  bool repeated_other = false;  // another key of a watch or of the store

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.key = k;
    if (!f.keys.insert(k).second) {
      const bool field = f.role == Role::Store ? (k == "watches" || k == "done") : is_watch_field(k);
      if (f.role == Role::Store || f.role == Role::Watch) (field ? repeated_field : repeated_other) = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Role { Store, Watches, Watch, Other };
  struct Frame {
    bool object;
    Role role;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };

  // The role of a value that starts inside the current container.
  Role child_role() const {
    if (stack_.empty()) return Role::Store;
    const Frame& f = stack_.back();
    if (f.role == Role::Store) {
      const bool watches = f.object ? f.key == "watches" : f.index == 0;
      return watches ? Role::Watches : Role::Other;
    }
    return f.role == Role::Watches ? Role::Watch : Role::Other;
  }
  bool value() {
    if (!stack_.empty()) ++stack_.back().index;
    return true;
  }
  bool open(bool object) {
    Frame f{object, child_role(), {}, {}, 0};
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return value();
  }
  std::vector<Frame> stack_;
};

std::optional<std::string> text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// An optional text: null for none, else a string.
bool optional_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A whole number from 0 to 2^64 - 1: nlohmann reads one written without a fraction or an
// exponent as an integer ("-0" as the integer 0) and every other number as a floating one.
bool since_value(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

std::optional<Watch> reference_watch(const json& v) {
  Watch w;
  if (v.is_array()) {
    if (v.size() != 7) return std::nullopt;
    const auto id = text(v[0]), path = text(v[1]), org = text(v[2]), workspace = text(v[3]);
    if (!id || !path || !org || !workspace) return std::nullopt;
    w.id = *id, w.path = *path, w.orgId = *org, w.workspaceName = *workspace;
    if (!optional_text(v[4], w.folderId) || !optional_text(v[5], w.folderName) || !since_value(v[6], w.since))
      return std::nullopt;
    return w;
  }
  if (!v.is_object()) return std::nullopt;
  for (const char* required : {"id", "path", "orgId", "workspaceName", "since"})
    if (!v.contains(required)) return std::nullopt;
  const auto id = text(v["id"]), path = text(v["path"]), org = text(v["orgId"]), workspace = text(v["workspaceName"]);
  if (!id || !path || !org || !workspace) return std::nullopt;
  w.id = *id, w.path = *path, w.orgId = *org, w.workspaceName = *workspace;
  if (v.contains("folderId") && !optional_text(v["folderId"], w.folderId)) return std::nullopt;
  if (v.contains("folderName") && !optional_text(v["folderName"], w.folderName)) return std::nullopt;
  if (!since_value(v["since"], w.since)) return std::nullopt;
  return w;
}

// The store as the reference reads it; none for a damaged one.
std::optional<Stored> reference_store(std::string_view bytes) {
  // nlohmann's parser skips a byte-order mark and ends the text at a zero byte.
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos) return std::nullopt;
  const json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const json* watches = nullptr;
  const json* done = nullptr;
  if (doc.is_object()) {
    if (!doc.contains("watches") || !doc.contains("done")) return std::nullopt;
    watches = &doc["watches"];
    done = &doc["done"];
  } else if (doc.is_array() && doc.size() == 2) {
    watches = &doc[0];
    done = &doc[1];
  } else {
    return std::nullopt;
  }
  if (!watches->is_array() || !done->is_array()) return std::nullopt;
  Stored out;
  for (const auto& v : *watches) {
    auto w = reference_watch(v);
    if (!w) return std::nullopt;
    out.watches.push_back(std::move(*w));
  }
  for (const auto& v : *done) {
    const auto fingerprint = text(v);
    if (!fingerprint) return std::nullopt;
    out.done.push_back(*fingerprint);
  }
  return out;
}

std::string describe(const Watch& w) {
  const auto optional = [](const std::optional<std::string>& t) { return t ? qv::fuzz::quoted(*t) : "none"; };
  return qv::fuzz::quoted(w.id) + " " + qv::fuzz::quoted(w.path) + " " + qv::fuzz::quoted(w.orgId) + " " +
         qv::fuzz::quoted(w.workspaceName) + " " + optional(w.folderId) + " " + optional(w.folderName) + " " +
         std::to_string(w.since);
}

void compare(const Stored& got, const Stored& want, std::string_view input) {
  if (got.watches.size() != want.watches.size())
    qv::fuzz::fail("the store has another number of watches", qv::fuzz::quoted(input));
  for (std::size_t i = 0; i < got.watches.size(); ++i)
    if (!(got.watches[i] == want.watches[i]))
      qv::fuzz::fail("a watch is not the file's",
                     qv::fuzz::quoted(input) + "\nread:     " + describe(got.watches[i]) +
                         "\nexpected: " + describe(want.watches[i]));
  if (got.done != want.done) qv::fuzz::fail("the fingerprints are not the file's", qv::fuzz::quoted(input));
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  const std::vector<Watch> watches = {
      {"w1700000000000", "/home/u/Pictures", "org", "Team space", "f1", "Folder", 1700000000000},
      {"w1", "/tmp/a b/\xC3\xA9", "", "", std::nullopt, std::nullopt, 0},
      {"w2", "/tmp/q\"t\tx\\", "o", "w", "", std::nullopt, 18446744073709551615u},
  };
  return {
      qv::folder_watch::store_text(watches, {"a:1:2", "b:3:4", "a:1:2"}),
      qv::folder_watch::store_text({}, {}),
      R"({"watches":[["w1","/p","o","w",null,null,5]],"done":[]})",
      R"({"done":["x"],"watches":[],"unknown":{"deep":[1,2,3]}})",
      R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"w","since":-1}],"done":[]})",
      R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"w","since":1e3}],"done":[]})",
      R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"w","since":-0}],"done":[]})",
      R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"w","since":18446744073709551616}],"done":[]})",
      R"({"watches":[{"id":"w1","id":"w2","path":"/p","orgId":"o","workspaceName":"w","since":1}],"done":[]})",
      R"({"watches":[{"x":1,"x":2,"id":"w1","path":"/p","orgId":"o","workspaceName":"w","since":1}],"done":[]})",
      R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"w","folderId":7,"since":1}],"done":[]})",
      R"({"watches":[],"watches":[],"done":[]})",
      R"({"watches":[["w1","/p","o","w",null,null]],"done":[]})",
      R"({"watches":[["w1","/p","o","w",null,null,1,2]],"done":[]})",
      R"({"watches":[],"done":[1]})",
      R"({"watches":[]})",
      "\xEF\xBB\xBF{\"watches\":[],\"done\":[]}",
      "{\"watches\":[],\"done\":[]} \r\n\t",
      "{\"watches\":[],\"done\":[]}x",
      R"([[],[]])",
      R"([[],[],[]])",
      R"([[{"id":"a","path":"b","orgId":"c","workspaceName":"d","since":0}],["\u0000"]])",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto stored = qv::folder_watch::parse_store(bytes);

  RepeatFinder repeats;
  (void)json::sax_parse(bytes, &repeats, nlohmann::detail::input_format_t::json, false);
  if (!repeats.repeated_other) {
    const auto want = repeats.repeated_field ? std::nullopt : reference_store(bytes);
    if (stored.has_value() != want.has_value())
      qv::fuzz::fail(stored ? "the reader accepts a damaged store" : "the reader refuses a sound store",
                     qv::fuzz::quoted(bytes));
    if (stored) compare(*stored, *want, bytes);
  }

  if (!stored) return 0;
  const std::deque<std::string> done(stored->done.begin(), stored->done.end());
  const std::string written = qv::folder_watch::store_text(stored->watches, done);
  const auto again = qv::folder_watch::parse_store(written);
  if (!again || !(*again == *stored))
    qv::fuzz::fail("the written store reads back differently",
                   qv::fuzz::quoted(bytes) + " -> " + qv::fuzz::quoted(written));
  return 0;
}
