// The reading of a command's argument text (parse_command_args): any text is answered without a
// crash, and the answer is the one its size, its nesting and its JSON give, each worked out here
// on its own terms:
// - over MAX_ARGS_TEXT_BYTES bytes: "the arguments of command <key> are larger than <cap> bytes";
// - JSON nested deeper than MAX_ARGS_DEPTH (arrays and objects, counted by a SAX reader): "the
//   arguments of command <key> are nested deeper than <cap> levels";
// - JSON within both caps: the value, the same as the JSON reader gives;
// - any other text: "... are not JSON", or the depth error when its brackets alone (outside
//   strings) go deeper than the cap, as the cap is applied before the text is read as JSON.
//
// The bytes: a mode byte, the command key, a line feed, the text. Mode 1 puts whitespace in
// front of the text up to exactly the size cap, mode 2 one byte more (the fuzzer's inputs are
// far smaller than the cap); any other mode takes the text as it is.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "platform/bridge.h"

namespace {

namespace platform = qv::platform;
using ordered_json = nlohmann::ordered_json;

// The deepest nesting a SAX reader meets before the text ends or turns out not to be JSON.
struct DepthSax : nlohmann::json_sax<ordered_json> {
  std::size_t depth = 0, deepest = 0;
  bool open() {
    if (++depth > deepest) deepest = depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// How deep the brackets of a text go outside its strings, as a reader that knows only strings
// and their escapes sees them.
std::size_t bracket_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void check(bool ok, std::string_view what, std::string_view key, std::string_view text,
           const qv::Result<ordered_json>& got) {
  if (ok) return;
  std::string shown = text.size() > 512 ? std::string(text.substr(text.size() - 512)) + " (its last 512 bytes)"
                                        : std::string(text);
  qv::fuzz::fail(what, "key " + qv::fuzz::quoted(key) + ", text " + qv::fuzz::quoted(shown) + ": " +
                           (got.ok() ? "a value " + qv::fuzz::quoted(got->dump()) : qv::fuzz::quoted(got.error())));
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  std::vector<std::string> out;
  for (const char* text : {R"({"options":{"id":1,"title":"x"}})", "{}", "[]", "null", "1", R"("s")", "{nope",
                           "{} {}", "", R"(["[", "\"{"])", "[[[[", "]]]]", R"({"a":[{"b":[]}]})", " \t\n{}\r"})
    out.push_back(std::string("\0plugin:notifications|notify\n", 29) + text);
  out.push_back(std::string("\0a{}b\n", 6) + "x");
  out.push_back(std::string("\0{}\n", 4) + std::string(300, '[') + std::string(300, ']'));
  out.push_back(std::string("\0k\n", 3) + std::string(256, '[') + std::string(256, ']'));
  out.push_back(std::string("\0k\n", 3) + "[\"" + std::string(300, '[') + "\"]");
  out.push_back(std::string("\1k\n", 3) + "{}");
  out.push_back(std::string("\2k\n", 3) + "{}");
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t line = bytes.find('\n');
  if (line == std::string_view::npos) return 0;
  const std::string key(bytes.substr(0, line));
  std::string text(bytes.substr(line + 1));
  if ((data[0] == 1 || data[0] == 2) && text.size() <= platform::MAX_ARGS_TEXT_BYTES)
    text.insert(0, platform::MAX_ARGS_TEXT_BYTES - text.size() + (data[0] == 2 ? 1 : 0), ' ');

  const auto got = platform::parse_command_args(key, text);
  const std::string head = "the arguments of command " + key + " are ";
  if (text.size() > platform::MAX_ARGS_TEXT_BYTES) {
    check(!got.ok() && got.error() == head + "larger than " + std::to_string(platform::MAX_ARGS_TEXT_BYTES) + " bytes",
          "a text over the size cap is not refused by its size", key, text, got);
    return 0;
  }
  const std::string too_deep = head + "nested deeper than " + std::to_string(platform::MAX_ARGS_DEPTH) + " levels";
  const bool is_json = ordered_json::accept(text);
  DepthSax sax;
  ordered_json::sax_parse(text, &sax);
  if (is_json && sax.deepest > platform::MAX_ARGS_DEPTH) {
    check(!got.ok() && got.error() == too_deep, "JSON nested deeper than the cap is not refused by its depth", key,
          text, got);
  } else if (is_json) {
    check(got.ok() && *got == ordered_json::parse(text), "JSON within the caps does not give its value", key, text,
          got);
  } else if (bracket_depth(text) > platform::MAX_ARGS_DEPTH) {
    check(!got.ok() && got.error() == too_deep, "a text whose brackets go deeper than the cap is not refused by its depth",
          key, text, got);
  } else {
    check(!got.ok() && got.error() == head + "not JSON", "a text that is not JSON is not refused as such", key, text,
          got);
  }
  return 0;
}
