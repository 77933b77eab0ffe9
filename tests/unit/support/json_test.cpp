/*
 * Checks the qv::json layer: the pretty and compact writers against fixed texts and against
 * Python's json.dumps with indent 2, and a strict reader that turns either text or an already
 * parsed nlohmann value into records through reader objects such as stored_reader and
 * RecordReader. The store case table is shared by two tests. One reads each text directly and
 * compares error messages word for word. The other parses the same text with nlohmann first and
 * checks that read_value agrees with read_text. Error texts follow one form, such as "invalid
 * type: X, expected Y", whose value part comes from describe_value.
 */
#include "support/json.h"

#include "store_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
namespace js = qv::json;

using qv_test::Stored;
using qv_test::stored_reader;
using qv_test::Watch;

// Builds a watch object in member order; ordered_json keeps insertion order, so the written text
// lists keys as assigned here. Absent optionals become an explicit null rather than being left
// out, which gives the "folderId": null line expected below.
ordered_json watch_json(const Watch& w) {
  ordered_json o;
  o["id"] = w.id;
  o["path"] = w.path;
  o["orgId"] = w.orgId;
  o["workspaceName"] = w.workspaceName;
  o["folderId"] = w.folderId ? ordered_json(*w.folderId) : ordered_json(nullptr);
  o["folderName"] = w.folderName ? ordered_json(*w.folderName) : ordered_json(nullptr);
  o["since"] = w.since;
  return o;
}

// The pretty form writes an empty array as [] on its member's line and ends on the closing brace
// with no newline after it.
TEST(JsonWriters, EmptyStoreIsFourLinesWithoutFinalNewline) {
  ordered_json store = {{"watches", ordered_json::array()}, {"done", ordered_json::array()}};
  EXPECT_EQ(js::json_pretty(store), "{\n  \"watches\": [],\n  \"done\": []\n}");
  EXPECT_EQ(js::json_compact(store), "{\"watches\":[],\"done\":[]}");
}

TEST(JsonWriters, LayoutAndEscapes) {
  // The path holds a quote, a tab and the UTF-8 bytes of é. The workspace name holds the bytes
  // 0x01, 0x1F and 0x7F. The folder name holds a literal backslash followed by n, and folderId is
  // absent.
  Watch w{"w1", "/home/a\"b\tc/caf\xC3\xA9/x", "org", "WS \x01\x1F\x7F", std::nullopt, "F\\n", 42};
  ordered_json store = {{"watches", ordered_json::array({watch_json(w)})}, {"done", {"/p|1|2"}}};
  EXPECT_EQ(js::json_pretty(store),
            "{\n"
            "  \"watches\": [\n"
            "    {\n"
            "      \"id\": \"w1\",\n"
            "      \"path\": \"/home/a\\\"b\\tc/caf\xC3\xA9/x\",\n"
            "      \"orgId\": \"org\",\n"
            "      \"workspaceName\": \"WS \\u0001\\u001f\x7F\",\n"
            "      \"folderId\": null,\n"
            "      \"folderName\": \"F\\\\n\",\n"
            "      \"since\": 42\n"
            "    }\n"
            "  ],\n"
            "  \"done\": [\n"
            "    \"/p|1|2\"\n"
            "  ]\n"
            "}");
  // In compact form, backspace, form feed, newline, return and tab use their short escapes, an
  // empty object is {} and a negative integer is written plainly.
  EXPECT_EQ(js::json_compact(ordered_json{{"s", "\b\f\n\r\t"}, {"e", ordered_json::object()}, {"n", -3}}),
            "{\"s\":\"\\b\\f\\n\\r\\t\",\"e\":{},\"n\":-3}");

  // Read back unchanged.
  auto back = js::read_text(js::json_pretty(store), stored_reader());
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->watches.size(), 1u);
  EXPECT_EQ(back->watches[0].path, w.path);
  EXPECT_EQ(back->watches[0].workspaceName, w.workspaceName);
  // The explicit null written for folderId reads back as an empty optional rather than as an
  // error.
  EXPECT_FALSE(back->watches[0].folderId.has_value());
  EXPECT_EQ(back->watches[0].folderName, w.folderName);
}

// Writes the document compactly to a file, has python3 reload it and print it with indent=2 and
// ensure_ascii=False, and requires json_pretty to give the same bytes. The document covers a
// non-ASCII character, a slash, a control byte, null, an empty array and object, and the largest
// unsigned 64-bit value.
TEST(JsonWriters, PrettyFormMatchesPythonIndentTwo) {
  ordered_json doc = {
      {"watches", {{{"id", "w1"}, {"path", "/x/\xE2\x82\xAC \"q\" \\ / \x02"}, {"n", nullptr}, {"e", ordered_json::array()},
                    {"o", ordered_json::object()}, {"big", 18446744073709551615ull}, {"t", true}}}},
      {"done", {"a", "b"}}};
  const std::string path = ::testing::TempDir() + "qv_json_python_input.json";
  std::ofstream(path, std::ios::binary) << js::json_compact(doc);
  const std::string cmd =
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
      "indent=2, ensure_ascii=False))' " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A nonzero exit status from the pipe is taken to mean that Python is absent, so the test is
  // skipped rather than failed.
  if (pclose(pipe) != 0) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(js::json_pretty(doc), out);
}

// One row of the store table: error is the exact expected message, or nullptr when the text must
// read successfully.
struct ReadCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: reads
};

// Store texts used by two tests. Members may come in any order, and unknown members are skipped
// even when repeated, but a repeated known member is an error. since must be a non-negative
// integer that fits in u64, so 1e3 and a value beyond 2^64 are reported as floating point. Records
// may also be arrays of their fields in declaration order. Trailing white space is allowed, but
// not trailing characters, a byte-order mark or a NUL.
std::vector<ReadCase> store_cases() {
  const std::string w = R"({"id":"w1","path":"/p","orgId":"o","workspaceName":"ws","since":5})";
  // Splices the given text in as the since value of an otherwise valid one-watch store.
  auto with_since = [](const std::string& since) {
    return R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"ws","since":)" + since +
           R"(}],"done":[]})";
  };
  // Columns are 1-based within the line. In the overflow row, column 36 is the last character of
  // 1e999999. The NUL sits just after the 24-character store, at column 25. The cut-short text is
  // 12 characters long, so it ends at column 12, and empty text reports column 0.
  return {
      {"plain", R"({"watches":[)" + w + R"(],"done":["a|1|2"]})", nullptr},
      {"members in any order", R"({"done":[],"watches":[]})", nullptr},
      {"unknown members skipped", R"({"x":{"y":[1,{"z":null}]},"watches":[{"extra":[[]],"id":"w1","path":"/p",)"
       R"("orgId":"o","workspaceName":"ws","since":5,"folderId":null}],"done":[],"z":-2.5e-3})",
       nullptr},
      {"number too large for a double", R"({"watches":[],"done":[],"x":1e999999})",
       "number overflow parsing '1e999999' at line 1 column 36"},
      {"unknown member given twice", R"({"x":1,"x":2,"watches":[],"done":[]})", nullptr},
      {"largest u64", with_since("18446744073709551615"), nullptr},
      {"since missing", R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"ws"}],"done":[]})",
       "missing field `since`"},
      {"since negative", with_since("-1"), "invalid value: integer `-1`, expected u64"},
      {"since fraction", with_since("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"since exponent", with_since("1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {"since beyond 64 bits", with_since("18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"since string", with_since("\"5\""), "invalid type: string \"5\", expected u64"},
      {"since null", with_since("null"), "invalid type: null, expected u64"},
      {"since boolean", with_since("true"), "invalid type: boolean `true`, expected u64"},
      {"folderId number", R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"ws","folderId":7,)"
       R"("since":5}],"done":[]})", "invalid type: integer `7`, expected a string"},
      {"done missing", R"({"watches":[]})", "missing field `done`"},
      {"watches twice", R"({"watches":[],"watches":[],"done":[]})", "duplicate field `watches`"},
      {"watch key twice", R"({"watches":[{"id":"a","id":"b"}],"done":[]})", "duplicate field `id`"},
      {"watches not an array", R"({"watches":{},"done":[]})", "invalid type: map, expected a sequence"},
      {"done holds a number", R"({"watches":[],"done":[5]})", "invalid type: integer `5`, expected a string"},
      {"store is a string", R"("x")", "invalid type: string \"x\", expected struct Stored"},
      {"array forms", R"([[["w1","/p","o","ws",null,"F",5]],["a"]])", nullptr},
      {"watch array too short", R"([[["w1","/p","o","ws",null,null]],[]])",
       "invalid length 6, expected struct Watch with 7 elements"},
      {"watch array too long", R"([[["w1","/p","o","ws",null,null,5,6]],[]])",
       "invalid length 8, expected fewer elements in array"},
      {"store array too short", R"([[]])", "invalid length 1, expected struct Stored with 2 elements"},
      {"trailing white space", "{\"watches\":[],\"done\":[]}\n \r\t\n", nullptr},
      {"trailing character", "{\"watches\":[],\"done\":[]}\nx", "trailing characters at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"watches\":[],\"done\":[]}", "expected value at line 1 column 1"},
      {"NUL after the value", std::string("{\"watches\":[],\"done\":[]}\0x", 26),
       "unexpected NUL byte at line 1 column 25"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", "{\"watches\":[", "EOF while parsing a value at line 1 column 12"},
  };
}

// Each row is read straight from text, and a failure must match the row's message exactly.
TEST(JsonStrictReader, StoreFileRules) {
  for (const auto& c : store_cases()) {
    auto r = js::read_text(c.text, stored_reader());
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// The object form and the array form of one store give equal records. Repeated entries in done are
// kept in order, and a null folderName reads as absent.
TEST(JsonStrictReader, FillsRecordsFromBothForms) {
  auto obj = js::read_text(
      R"({"watches":[{"id":"w1","path":"/p","orgId":"o","workspaceName":"ws","folderName":null,"since":7}],)"
      R"("done":["a","b","a"]})",
      stored_reader());
  auto arr = js::read_text(R"([[["w1","/p","o","ws",null,null,7]],["a","b","a"]])", stored_reader());
  for (const auto* r : {&obj, &arr}) {
    ASSERT_TRUE(r->ok()) << r->error();
    const Stored& s = r->value();
    ASSERT_EQ(s.watches.size(), 1u);
    EXPECT_EQ(s.watches[0].id, "w1");
    EXPECT_EQ(s.watches[0].workspaceName, "ws");
    EXPECT_FALSE(s.watches[0].folderId);
    EXPECT_FALSE(s.watches[0].folderName);
    EXPECT_EQ(s.watches[0].since, 7u);
    EXPECT_EQ(s.done, (std::vector<std::string>{"a", "b", "a"}));
  }
}

TEST(JsonStrictReader, ParsedValueGivesSameTexts) {
  for (const auto& c : store_cases()) {
    auto text = js::read_text(c.text, stored_reader());
    // With allow_exceptions false, a syntax error yields a discarded value instead of a throw.
    ordered_json value = ordered_json::parse(c.text, nullptr, false);
    // Syntax errors and duplicate keys do not survive a plain parse.
    if (value.is_discarded() || std::string(c.name).find("twice") != std::string::npos ||
        std::string(c.name) == "byte-order mark" || std::string(c.name) == "NUL after the value")
      continue;
    // For each row that survives a plain parse, reading the parsed value must agree with reading
    // the text, down to the message on failure.
    auto parsed = js::read_value(value, stored_reader());
    EXPECT_EQ(parsed.ok(), text.ok()) << c.name;
    if (!parsed.ok() && !text.ok()) {
      EXPECT_EQ(parsed.error(), text.error()) << c.name;
    }
  }
  // A single argument read from a parsed object, as command arguments are.
  const auto args = nlohmann::json::parse(R"({"offset":-1,"len":1.5,"orgId":5,"id":"x"})");
  // A single parsed value fails with the same texts as the same value inside a store.
  EXPECT_EQ(js::read_value(args["offset"], js::u64_reader()).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(js::read_value(args["len"], js::u64_reader()).error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(js::read_value(args["orgId"], js::string_reader()).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(js::read_value(args["id"], js::u64_reader()).error(), "invalid type: string \"x\", expected u64");
}

// Records used only by the RecordReader test below.
struct Package {
  std::string url, signature;
};
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  // A kept value: platforms holds whatever JSON its member had, as ordered_json.
  std::optional<ordered_json> platforms;
  std::optional<Package> package;
};

TEST(JsonStrictReader, AliasesOptionalRecordsAndKeptValues) {
  const js::Reader<Package> package =
      js::RecordReader<Package>("Package").field("url", &Package::url).field("signature", &Package::signature);
  // name is an alias for version, so either key fills it, and giving both counts as a duplicate.
  // optional_reader lets package be null, which reads as empty.
  const js::Reader<Manifest> manifest = js::RecordReader<Manifest>("Manifest")
                                            .field("version", &Manifest::version)
                                            .alias("name")
                                            .field("notes", &Manifest::notes)
                                            .field("platforms", &Manifest::platforms)
                                            .field("package", &Manifest::package, js::optional_reader(package));

  auto m = js::read_text(R"({"name":"v1.2.3","platforms":{"b":{"url":"u","x":[1,2.5]},"a":null},"package":null})",
                         manifest);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "v1.2.3");
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->package);
  ASSERT_TRUE(m->platforms);
  // The kept value preserves member order b then a, and the number 2.5, as the compact output
  // shows.
  EXPECT_EQ(js::json_compact(*m->platforms), R"({"b":{"url":"u","x":[1,2.5]},"a":null})");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"version":"1","name":"2"})", "duplicate field `version`"},
      {R"({"notes":"n"})", "missing field `version`"},
      {R"({"version":"1","package":{"url":"u"}})", "missing field `signature`"},
      {R"({"version":"1","package":[]})", "invalid type: sequence, expected struct Package"},
      {R"({"version":{"a":1}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = js::read_text(c.text, manifest);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Nesting 200000 arrays deep tests two paths, which must both succeed without exhausting the
// stack: skipping the arrays as an unknown member, and keeping them with any_reader. Reading the
// kept value again as an array of strings fails at its first element, which is itself a sequence.
TEST(JsonStrictReader, DeeplyNestedValuesDoNotExhaustTheStack) {
  const size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(js::read_text(R"({"skip":)" + deep + R"(,"watches":[],"done":[]})", stored_reader()).ok());
  auto kept = js::read_text(deep, js::any_reader());
  ASSERT_TRUE(kept.ok());
  auto again = js::read_value(*kept, js::array_reader(js::string_reader()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "invalid type: sequence, expected a string");
}

TEST(JsonDescriptions, DescribeValuesAsTheTextsDo) {
  struct Case {
    nlohmann::json value;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5u, "integer `5`"},
      {-1, "integer `-1`"},
      {1.5, "floating point `1.5`"},
      {100.0, "floating point `100.0`"},
      {0.1, "floating point `0.1`"},
      {-2.5e-7, "floating point `-0.00000025`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {"x", "string \"x\""},
      {"a\"b\\c\nd\te\x01" "\xC3\xA9", "string \"a\\\"b\\\\c\\nd\\te\\u{1}\xC3\xA9\""},
      {nlohmann::json::object(), "map"},
      {nlohmann::json::array(), "sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(js::describe_value(c.value), c.text) << c.value.dump();
  // invalid_type_text and invalid_value_text add their prefix and ", expected" plus the
  // expectation text to a description.
  EXPECT_EQ(js::invalid_type_text(nlohmann::json("x"), js::kExpectU64), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(js::invalid_value_text(nlohmann::json(-1), js::kExpectU64), "invalid value: integer `-1`, expected u64");
}

}  // namespace
