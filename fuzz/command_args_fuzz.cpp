// The command argument readers: any payload is read without a crash by read_text_arg,
// read_optional_text_arg, read_u64_arg and read_json_arg, and each gives a value of its type
// or an error of the fixed form "invalid args `<key>` for command `<command>`: <detail>".
// Both are checked against what the payload holds under the key.
//
// The bytes: the command key, a line feed, the argument key, a line feed, the payload. A
// payload that the page channel reads as JSON is a JSON payload; any other is a raw-bytes one.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "platform/bridge.h"
#include "support/json.h"

namespace {

namespace platform = qv::platform;
using ordered_json = nlohmann::ordered_json;

// The details an error may carry, for the value found (none when absent).
struct Expected {
  std::string missing, bytes, type_string, type_u64, value_u64;
};

template <class T>
void expect(const qv::Result<T>& got, const std::optional<std::string>& error, std::string_view reader,
            std::string_view input) {
  if (got.ok() == !error.has_value() && (got.ok() || got.error() == *error)) return;
  std::string detail = std::string(reader) + " on " + qv::fuzz::quoted(input) + ": ";
  detail += got.ok() ? "a value" : qv::fuzz::quoted(got.error());
  detail += ", expected " + (error ? qv::fuzz::quoted(*error) : "a value");
  qv::fuzz::fail("an argument reader's answer is not the payload's", detail);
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
  const auto arg_error = [&](const std::string& detail) {
    return platform::format_text(platform::INVALID_ARGS, {key, command, detail});
  };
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
    absent = arg_error(platform::format_text(platform::BYTES_PAYLOAD_FOR_KEY, {command, key}));
  } else if (!value) {
    absent = arg_error(platform::format_text(platform::MISSING_REQUIRED_KEY, {command, key}));
  }

  const auto text = platform::read_text_arg(req, key);
  std::optional<std::string> text_error = absent;
  if (!absent && !value->is_string())
    text_error = arg_error(qv::json::invalid_type_text(*value, qv::json::kExpectString));
  expect(text, text_error, "read_text_arg", bytes);
  if (text.ok() && *text != value->get<std::string>())
    qv::fuzz::fail("read_text_arg gives another text", qv::fuzz::quoted(bytes));

  const auto optional = platform::read_optional_text_arg(req, key);
  std::optional<std::string> optional_error;
  if (raw) {
    optional_error = absent;
  } else if (value && !value->is_null() && !value->is_string()) {
    optional_error = arg_error(qv::json::invalid_type_text(*value, qv::json::kExpectString));
  }
  expect(optional, optional_error, "read_optional_text_arg", bytes);
  if (optional.ok()) {
    const bool has_text = value && value->is_string();
    if (optional->has_value() != has_text || (has_text && **optional != value->get<std::string>()))
      qv::fuzz::fail("read_optional_text_arg gives another text", qv::fuzz::quoted(bytes));
  }

  const auto number = platform::read_u64_arg(req, key);
  std::optional<std::string> number_error = absent;
  if (!absent) {
    if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() < 0) {
      number_error = arg_error(qv::json::invalid_value_text(*value, qv::json::kExpectU64));
    } else if (!value->is_number_integer()) {
      number_error = arg_error(qv::json::invalid_type_text(*value, qv::json::kExpectU64));
    }
  }
  expect(number, number_error, "read_u64_arg", bytes);
  if (number.ok() && *number != value->get<std::uint64_t>())
    qv::fuzz::fail("read_u64_arg gives another number", qv::fuzz::quoted(bytes));

  const auto any = platform::read_json_arg(req, key);
  expect(any, absent, "read_json_arg", bytes);
  if (any.ok() && *any != *value) qv::fuzz::fail("read_json_arg gives another value", qv::fuzz::quoted(bytes));

  // The fixed form, whatever the reader.
  const std::string head = "invalid args `" + std::string(key) + "` for command `" + command + "`: ";
  for (const auto* error : {&text_error, &optional_error, &number_error, &absent})
    if (*error && !(*error)->starts_with(head)) qv::fuzz::fail("an error of another form", **error);
  return 0;
}
