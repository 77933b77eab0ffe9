// The command argument readers: any payload is read without a crash by read_text_arg,
// read_optional_text_arg, read_u64_arg and read_json_arg, and each gives a value of its type
// or an error of the fixed form "invalid args `<key>` for command `<command>`: <detail>".
// Both are checked against what the payload holds under the key, with the error texts spelt
// out here from their documented forms: "command <command> missing required key <key>",
// "command <command> expected a value for key <key> but the IPC call used a bytes payload",
// "invalid type: <found>, expected <type>" and "invalid value: <found>, expected <type>".
//
// The bytes: the command key, a line feed, the argument key, a line feed, the payload. A
// payload that the page channel reads as JSON is a JSON payload; any other is a raw-bytes one.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "platform/bridge.h"

namespace {

namespace platform = qv::platform;
using ordered_json = nlohmann::ordered_json;

template <class T>
void expect(const qv::Result<T>& got, const std::optional<std::string>& error, std::string_view reader,
            std::string_view input) {
  if (got.ok() == !error.has_value() && (got.ok() || got.error() == *error)) return;
  std::string detail = std::string(reader) + " on " + qv::fuzz::quoted(input) + ": ";
  detail += got.ok() ? "a value" : qv::fuzz::quoted(got.error());
  detail += ", expected " + (error ? qv::fuzz::quoted(*error) : "a value");
  qv::fuzz::fail("an argument reader's answer is not the payload's", detail);
}

// How an error names the value it found: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"text\"", "map", "sequence". For a floating-point number or
// a string with characters that need quoting the text is only known up to its form, so those
// are checked by `matches_found`.
std::optional<std::string> found_text(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ordered_json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case ordered_json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case ordered_json::value_t::object: return "map";
    case ordered_json::value_t::array: return "sequence";
    case ordered_json::value_t::string: {
      const std::string& t = v.get_ref<const std::string&>();
      for (const char c : t)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return std::nullopt;
      return "string \"" + t + "\"";
    }
    default: return std::nullopt;
  }
}

// Whether `text` names `v` in the form of found_text, for the cases found_text leaves open: a
// floating-point number as decimal digits with a point that read back as the same number, and
// a string in double quotes.
bool matches_found(const ordered_json& v, std::string_view text) {
  if (const auto exact = found_text(v)) return text == *exact;
  if (v.is_number_float()) {
    if (!text.starts_with("floating point `") || !text.ends_with('`')) return false;
    const std::string number(text.substr(16, text.size() - 17));
    if (number.find('.') == std::string::npos || number.find_first_not_of("-0123456789.") != std::string::npos)
      return false;
    return std::strtod(number.c_str(), nullptr) == v.get<double>();
  }
  return v.is_string() && text.starts_with("string \"") && text.ends_with('"') && text.size() >= 9;
}

// "<head><found>, expected <type>" for the value.
bool is_type_error(std::string_view error, std::string_view head, const ordered_json& v, std::string_view type) {
  const std::string tail = ", expected " + std::string(type);
  if (!error.starts_with(head) || !error.ends_with(tail) || error.size() < head.size() + tail.size()) return false;
  return matches_found(v, error.substr(head.size(), error.size() - head.size() - tail.size()));
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  std::vector<std::string> out;
  for (const char* args : {R"({})", R"([1])", R"({"k":null})", R"({"k":"7"})", R"({"k":5})", R"({"k":-1})",
                           R"({"k":1.5})", R"({"k":1e2})", R"({"k":18446744073709551615})",
                           R"({"k":18446744073709551616})", R"({"k":-9223372036854775808})", R"({"k":true})",
                           R"({"k":[]})", R"({"k":{}})", R"({"k":"a","k":"b"})", R"({"k":"\u00e9\ud83d\ude00"})",
                           R"("k")", "null", "-0", R"({"x":{"k":1}})"})
    out.push_back(std::string("folder_uploads_read\nk\n") + args);
  out.push_back("plugin:fs|write\npath\n\x01\x02");
  out.push_back("plugin:fs|write\nid\n{}");
  out.push_back("plugin:fs\nid\n{\"id\":0}");
  out.push_back("plugin:a|b|c\n{}\n{\"{}\":\"{}\"}");
  out.push_back("cmd\n\nnot json");
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t first = bytes.find('\n');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = bytes.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view key = bytes.substr(first + 1, second - first - 1);
  const std::string_view payload = bytes.substr(second + 1);

  platform::CommandRequest req;
  req.key = std::string(bytes.substr(0, first));
  ordered_json args = ordered_json::parse(payload, nullptr, false);
  if (args.is_discarded()) {
    req.payload = std::vector<std::uint8_t>(payload.begin(), payload.end());
  } else {
    req.payload = args;
  }

  // What the payload holds under the key, and the texts that follow from it.
  const std::string command = req.command_name();
  const std::string head = "invalid args `" + std::string(key) + "` for command `" + command + "`: ";
  const bool raw = args.is_discarded();
  const ordered_json* value = nullptr;
  if (!raw && args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (it.key() == key) {
        value = &it.value();
        break;
      }
    }
  }
  std::optional<std::string> absent;
  if (raw) {
    absent = head + "command " + command + " expected a value for key " + std::string(key) +
             " but the IPC call used a bytes payload";
  } else if (!value) {
    absent = head + "command " + command + " missing required key " + std::string(key);
  }

  // A reader's answer where the value is of the wrong kind: the error names the value found.
  const auto expect_kind_error = [&](const auto& got, std::string_view kind, std::string_view type,
                                     std::string_view reader) {
    if (got.ok() || !is_type_error(got.error(), head + std::string(kind), *value, type))
      qv::fuzz::fail("an argument reader's answer is not the payload's",
                     std::string(reader) + " on " + qv::fuzz::quoted(bytes) + ": " +
                         (got.ok() ? std::string("a value") : qv::fuzz::quoted(got.error())) + ", expected " +
                         qv::fuzz::quoted(head + std::string(kind) + "<" + value->dump() + ">, expected " +
                                          std::string(type)));
  };

  const auto text = platform::read_text_arg(req, key);
  if (!absent && !value->is_string()) {
    expect_kind_error(text, "invalid type: ", "a string", "read_text_arg");
  } else {
    expect(text, absent, "read_text_arg", bytes);
  }
  if (text.ok() && *text != value->get<std::string>())
    qv::fuzz::fail("read_text_arg gives another text", qv::fuzz::quoted(bytes));

  const auto optional = platform::read_optional_text_arg(req, key);
  if (!raw && value && !value->is_null() && !value->is_string()) {
    expect_kind_error(optional, "invalid type: ", "a string", "read_optional_text_arg");
  } else {
    expect(optional, raw ? absent : std::nullopt, "read_optional_text_arg", bytes);
  }
  if (optional.ok()) {
    const bool has_text = value && value->is_string();
    if (optional->has_value() != has_text || (has_text && **optional != value->get<std::string>()))
      qv::fuzz::fail("read_optional_text_arg gives another text", qv::fuzz::quoted(bytes));
  }

  const auto number = platform::read_u64_arg(req, key);
  if (!absent && value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() < 0) {
    expect_kind_error(number, "invalid value: ", "u64", "read_u64_arg");
  } else if (!absent && !value->is_number_integer()) {
    expect_kind_error(number, "invalid type: ", "u64", "read_u64_arg");
  } else {
    expect(number, absent, "read_u64_arg", bytes);
  }
  if (number.ok() && *number != value->get<std::uint64_t>())
    qv::fuzz::fail("read_u64_arg gives another number", qv::fuzz::quoted(bytes));

  const auto any = platform::read_json_arg(req, key);
  expect(any, absent, "read_json_arg", bytes);
  if (any.ok() && *any != *value) qv::fuzz::fail("read_json_arg gives another value", qv::fuzz::quoted(bytes));
  return 0;
}
