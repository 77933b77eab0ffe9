// The store file: what the reader accepts and refuses, the exact saved text, and that a
// failed write leaves the previous file intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../support/file_size_limit.h"
#include "fixture.h"
#include "folder_watch/store.h"
#include "support/json.h"

namespace fw = qv::folder_watch;
namespace fs = std::filesystem;

namespace {

// A complete watch in object form with both folder members set; ReadsFieldsOfBothForms expects it
// to read back as Watch{"w1","/p","o","ws","f","F",5}.
const char* const W1 =
    R"({"id":"w1","path":"/p","orgId":"o","workspaceName":"ws","folderId":"f","folderName":"F","since":5})";
// Leaves out folderId and folderName entirely; the reader accepts this and reads both as
// std::nullopt, as the array-form check below shows.
const char* const W_NO_FOLDER = R"({"id":"w2","path":"/q","orgId":"o","workspaceName":"ws","since":7})";

// Wraps one watch's raw text in a whole store with one done entry, so each reader case varies only
// the watch; taking text rather than a Watch lets malformed members through.
std::string with_watch(const std::string& watch) {
  return R"({"watches":[)" + watch + R"(],"done":["a|1|2"]})";
}

// text is the whole input to parse_store and accepted says whether a value must come back;
// std::string rather than const char* lets a case carry an embedded NUL.
struct ReaderCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Test listings show a case by its name rather than its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// Parameterised over the cases listed below; each runs as its own test named by the case's name
// field.
class StoreReader : public ::testing::TestWithParam<ReaderCase> {};

// The only check is whether parse_store returns a value at all, so input that is partly
// well-formed must still yield nothing.
TEST_P(StoreReader, AcceptsOrRefusesWhole) {
  const auto& c = GetParam();
  auto stored = fw::parse_store(c.text);
  EXPECT_EQ(stored.has_value(), c.accepted) << c.text;
}

// The cases mark the reader's rules. It takes two forms: an object with watches and done in either
// order, or a two-element array whose watches are seven-element arrays. Unknown members are
// ignored. since must be plain digits within unsigned 64 bits. Duplicate keys are refused, while
// duplicate done texts are kept. Blanks around the value are allowed, and any other leading or
// trailing byte is refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, StoreReader,
    ::testing::Values(
        ReaderCase{"object", with_watch(W1), true},
        ReaderCase{"members_reversed", R"({"done":[],"watches":[]})", true},
        ReaderCase{"extra_top_member", R"({"x":{"deep":[1,{"y":null}]},"watches":[],"done":[]})", true},
        ReaderCase{"extra_watch_member", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":1,"more":[true]})"), true},
        ReaderCase{"no_folder_members", with_watch(W_NO_FOLDER), true},
        ReaderCase{"folder_members_null", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","folderId":null,"folderName":null,"since":1})"), true},
        ReaderCase{"array_of_two", R"([[],["x"]])", true},
        ReaderCase{"watch_array_of_seven", with_watch(R"(["w","/p","o","ws",null,"F",3])"), true},
        ReaderCase{"trailing_blanks", std::string(R"({"watches":[],"done":[]})") + " \n\t\r\n", true},
        ReaderCase{"leading_blanks", std::string(" \r\n\t") + R"({"watches":[],"done":[]})", true},
        ReaderCase{"since_max_u64", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":18446744073709551615})"), true},
        ReaderCase{"duplicate_done_texts", R"({"watches":[],"done":["a","a"]})", true},
        ReaderCase{"since_missing", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w"})"), false},
        ReaderCase{"since_negative", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":-1})"), false},
        ReaderCase{"since_fraction", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":1.5})"), false},
        ReaderCase{"since_exponent", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":1e3})"), false},
        ReaderCase{"since_too_large", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":18446744073709551616})"), false},
        ReaderCase{"since_null", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":null})"), false},
        ReaderCase{"since_string", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","since":"1"})"), false},
        ReaderCase{"path_not_text", with_watch(R"({"id":"w","path":7,"orgId":"o","workspaceName":"w","since":1})"), false},
        ReaderCase{"folder_id_not_text", with_watch(R"({"id":"w","path":"/p","orgId":"o","workspaceName":"w","folderId":1,"since":1})"), false},
        ReaderCase{"watch_key_twice", with_watch(R"({"id":"w","id":"v","path":"/p","orgId":"o","workspaceName":"w","since":1})"), false},
        ReaderCase{"done_missing", R"({"watches":[]})", false},
        ReaderCase{"watches_missing", R"({"done":[]})", false},
        ReaderCase{"watches_twice", R"({"watches":[],"watches":[],"done":[]})", false},
        ReaderCase{"done_twice", R"({"watches":[],"done":[],"done":[]})", false},
        ReaderCase{"done_not_array", R"({"watches":[],"done":"a"})", false},
        ReaderCase{"done_element_not_text", R"({"watches":[],"done":["a",1]})", false},
        ReaderCase{"watches_not_array", R"({"watches":{},"done":[]})", false},
        ReaderCase{"array_of_one", R"([[]])", false},
        ReaderCase{"array_of_three", R"([[],[],[]])", false},
        ReaderCase{"watch_array_of_six", with_watch(R"(["w","/p","o","ws",null,"F"])"), false},
        ReaderCase{"watch_array_of_eight", with_watch(R"(["w","/p","o","ws",null,"F",3,4])"), false},
        ReaderCase{"trailing_character", std::string(R"({"watches":[],"done":[]})") + "x", false},
        ReaderCase{"trailing_nul", std::string(R"({"watches":[],"done":[]})") + std::string(1, '\0'), false},
        ReaderCase{"byte_order_mark", std::string("\xEF\xBB\xBF") + R"({"watches":[],"done":[]})", false},
        ReaderCase{"empty", "", false},
        ReaderCase{"blanks_only", " \n", false},
        ReaderCase{"not_a_record", "5", false},
        ReaderCase{"cut_short", R"({"watches":[],"done":[)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both forms read to equal Watch values: array positions 4 and 5 are folderId and folderName, and
// null there becomes std::nullopt.
TEST(StoreReader, ReadsFieldsOfBothForms) {
  auto object = fw::parse_store(with_watch(W1) );
  ASSERT_TRUE(object);
  ASSERT_EQ(object->watches.size(), 1u);
  EXPECT_EQ(object->watches[0], (fw::Watch{"w1", "/p", "o", "ws", "f", "F", 5}));
  EXPECT_EQ(object->done, std::vector<std::string>{"a|1|2"});

  // The array form's watch list here holds a seven-element array beside an object-form watch, and
  // both are read.
  auto arrays = fw::parse_store(R"([[["w1","/p","o","ws","f","F",5],)" + std::string(W_NO_FOLDER) +
                                R"(],["x","y","x"]])");
  ASSERT_TRUE(arrays);
  ASSERT_EQ(arrays->watches.size(), 2u);
  EXPECT_EQ(arrays->watches[0], object->watches[0]);
  EXPECT_EQ(arrays->watches[1], (fw::Watch{"w2", "/q", "o", "ws", std::nullopt, std::nullopt, 7}));
  // Done entries keep their order and their duplicates; parse_store merges nothing.
  EXPECT_EQ(arrays->done, (std::vector<std::string>{"x", "y", "x"}));
}

// Two-space indentation with no trailing newline; an empty array is written as [] on its member's
// line.
TEST(StoreText, EmptyStoreIsFourLines) {
  EXPECT_EQ(fw::store_text({}, {}), "{\n  \"watches\": [],\n  \"done\": []\n}");
}

// These values exercise escaping: a quote and a tab in one path, non-ASCII text in a workspace
// name, a control byte in the other path, and absent folder members. The text, Python and file
// tests all share them.
const std::vector<fw::Watch> kWatches = {
    {"w1700000000000", "/home/ann/Pictures \"raw\"\tdir", "org-1", "Café ☕", "fid", "Uploads", 1700000000001},
    {"w2", "/x/\x01y", "org-2", "ws", std::nullopt, std::nullopt, 0},
};
// Passed to store_text as a deque; parse_store hands done back as a vector, hence the conversion
// in the round-trip check.
const std::deque<std::string> kDone = {"/a/b.jpg|10|20", "/a/\xEF\xBF\xBD.png|0|0"};

TEST(StoreText, ExactLayoutAndEscapes) {
  const std::string expected =
      "{\n"
      "  \"watches\": [\n"
      "    {\n"
      "      \"id\": \"w1700000000000\",\n"
      "      \"path\": \"/home/ann/Pictures \\\"raw\\\"\\tdir\",\n"
      "      \"orgId\": \"org-1\",\n"
      "      \"workspaceName\": \"Café ☕\",\n"
      "      \"folderId\": \"fid\",\n"
      "      \"folderName\": \"Uploads\",\n"
      "      \"since\": 1700000000001\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"w2\",\n"
      "      \"path\": \"/x/\\u0001y\",\n"
      "      \"orgId\": \"org-2\",\n"
      "      \"workspaceName\": \"ws\",\n"
      "      \"folderId\": null,\n"
      "      \"folderName\": null,\n"
      "      \"since\": 0\n"
      "    }\n"
      "  ],\n"
      "  \"done\": [\n"
      "    \"/a/b.jpg|10|20\",\n"
      "    \"/a/\xEF\xBF\xBD.png|0|0\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(fw::store_text(kWatches, kDone), expected);
}

// Compacts the saved text, then re-indents it with json.dumps(indent=2, ensure_ascii=False);
// byte-for-byte equality ties store_text to that layout. The test needs python3, and a failing
// pclose fails it.
TEST(StoreText, MatchesPythonPrettyPrinter) {
  // The same content, compact, through Python's own pretty printer.
  const std::string text = fw::store_text(kWatches, kDone);
  const fs::path dir = fwtest::fresh_folder("python");
  const fs::path input = dir / "in.json";
  std::ofstream(input) << qv::json::json_compact(nlohmann::ordered_json::parse(text));
  const std::string cmd = "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                          "encoding=\"utf-8\")), indent=2, ensure_ascii=False))' " + input.string();
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // Reads the child's output until fread returns 0.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, text);
}

// The nested folder does not exist beforehand, so this also shows save_store_to creating missing
// parent folders.
TEST(StoreFile, SavedTextReadsBackUnchanged) {
  const fs::path dir = fwtest::fresh_folder("roundtrip") / "nested";
  const fs::path path = dir / "folder-uploads.json";
  ASSERT_TRUE(fw::save_store_to(path, kWatches, kDone).ok());  // creates the missing folders
  std::stringstream bytes;
  bytes << std::ifstream(path).rdbuf();
  auto stored = fw::parse_store(bytes.str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->watches, kWatches);
  EXPECT_EQ(stored->done, std::vector<std::string>(kDone.begin(), kDone.end()));
  // After a successful save, the temporary sibling must not remain.
  EXPECT_FALSE(fs::exists(dir / "folder-uploads.json.tmp"));
}

// After a save that fails partway, the earlier file keeps its exact bytes and no temporary file is
// left, so a failed save never truncates the store in place.
TEST(StoreFile, FailedWriteLeavesPreviousFile) {
  const fs::path dir = fwtest::fresh_folder("failed_write");
  const fs::path path = dir / "folder-uploads.json";
  ASSERT_TRUE(fw::save_store_to(path, kWatches, kDone).ok());
  const std::string before = fw::store_text(kWatches, kDone);
  // The write runs out of room half-way.
  {
    // The size limit of 4 lasts only for this block, so the reads that follow it are not limited.
    qvtest::FileSizeLimit limit(4);
    auto failed = fw::save_store_to(path, {}, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "File too large (os error 27)");
  }
  // Nothing but the store is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  std::stringstream bytes;
  bytes << std::ifstream(path).rdbuf();
  EXPECT_EQ(bytes.str(), before);
}

}  // namespace
