// The strict JSON reader: any bytes read without a crash into a record that uses every kind of
// field reader, and into a value of any kind. Whatever it accepts is JSON (nlohmann's parser
// accepts it too), reads the same from the parsed value, and what the writer makes of a value
// reads back as that value. Read as a value of any kind, it accepts exactly what nlohmann's
// parser accepts, a leading byte-order mark and zero bytes aside (nlohmann skips the one and
// ends the text at the other), and
// gives the same value: the same kinds of number, members in the same order, a repeated key's
// last value in its first place.
#include "fuzz.h"
#include "support/json.h"

namespace {

struct Inner {
  std::string name;
  std::optional<std::uint64_t> size;
  bool operator==(const Inner&) const = default;
};

struct Doc {
  std::string text;
  bool flag = false;
  std::uint64_t count = 0;
  std::optional<std::string> note;
  std::vector<std::uint64_t> numbers;
  std::vector<Inner> items;
  std::optional<nlohmann::ordered_json> extra;
  bool operator==(const Doc&) const = default;
};

const qv::json::Reader<Doc>& doc_reader() {
  static const qv::json::Reader<Inner> inner = qv::json::RecordReader<Inner>("Inner")
                                                   .field("name", &Inner::name)
                                                   .alias("n")
                                                   .field("size", &Inner::size)
                                                   .accept_array_form()
                                                   .reader();
  static const qv::json::Reader<Doc> doc =
      qv::json::RecordReader<Doc>("Doc")
          .field("text", &Doc::text)
          .field("flag", &Doc::flag)
          .field("count", &Doc::count)
          .field("note", &Doc::note)
          .field("numbers", &Doc::numbers)
          .field("items", &Doc::items, qv::json::array_reader(inner))
          .field("extra", &Doc::extra)
          .accept_array_form()
          .reader();
  return doc;
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  return {
      R"({"text":"a","flag":true,"count":18446744073709551615,"note":null,"numbers":[0,1],)"
      R"("items":[{"name":"x","size":3},["y",null],{"n":"z"}],"extra":{"k":[1.5,-2,"\u00e9"]}})",
      R"(["a",false,0,"n",[],[],null])",
      R"({"text":"dup","text":"again"})",
      R"({"count":-1})",
      R"({"count":1e3,"flag":"no"})",
      "\xEF\xBB\xBF{}",
      "[1, 2.5e-3, \"\\ud83d\\ude00\", {\"\": [true, null]}]\n",
      R"({"a":{"b":{"c":[[[[]]]]}}})",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto doc = qv::json::read_text(text, doc_reader());
  if (doc.ok()) {
    if (!nlohmann::ordered_json::accept(text))
      qv::fuzz::fail("the reader accepts what is not JSON", qv::fuzz::quoted(text));
    const auto again = qv::json::read_value(nlohmann::ordered_json::parse(text), doc_reader());
    if (!again.ok() || !(again.value() == doc.value()))
      qv::fuzz::fail("the parsed value reads differently", qv::fuzz::quoted(text));
  } else if (doc.error().empty()) {
    qv::fuzz::fail("an error without a text", qv::fuzz::quoted(text));
  }

  const auto any = qv::json::read_text(text, qv::json::any_reader());
  // nlohmann's parser skips a byte-order mark and takes a zero byte for the end of the text;
  // JSON has neither.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const bool nul = text.find('\0') != std::string_view::npos;
  const auto reference = nlohmann::ordered_json::parse(text, nullptr, false);
  const bool json = !bom && !nul && !reference.is_discarded();
  if (any.ok() != json)
    qv::fuzz::fail(any.ok() ? "the reader accepts what is not JSON" : "the reader refuses JSON",
                   qv::fuzz::quoted(text) + (any.ok() ? std::string() : ": " + any.error()));
  if (!any.ok()) return 0;
  if (any.value() != reference || any.value().dump() != reference.dump())
    qv::fuzz::fail("the reader's value is not nlohmann's",
                   qv::fuzz::quoted(text) + ": " + qv::fuzz::quoted(any.value().dump()) + ", expected " +
                       qv::fuzz::quoted(reference.dump()));
  for (const std::string& written : {qv::json::json_compact(any.value()), qv::json::json_pretty(any.value())}) {
    const auto back = qv::json::read_text(written, qv::json::any_reader());
    if (!back.ok() || back.value() != any.value())
      qv::fuzz::fail("the written value reads back differently",
                     qv::fuzz::quoted(text) + " -> " + qv::fuzz::quoted(written));
  }
  return 0;
}
