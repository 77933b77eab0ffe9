/*
 * Builds the error texts the argument readers give when a JSON value has the wrong type or value.
 * describe names the value's kind and, for scalars, quotes the value. The two public functions put
 * that description between "invalid type:" or "invalid value:" and the expected text. Floats go
 * through float_text, which lays out the shortest round-trip digits positionally instead of in
 * exponent form.
 */
#include "platform/json_describe.h"

#include <charconv>
#include <cstdio>

namespace qv::platform {

namespace {

// A double in positional notation with the shortest digits that read back the same, and
// ".0" when it would otherwise look like an integer (1.0, 18446744073709552000.0).
std::string float_text(double d) {
  // Shortest round-trip digits in scientific form, then laid out positionally.
  char buf[64];
  // With no precision given, to_chars gives the shortest digits that read back to the same double,
  // for example 1234.5 as "1.2345e+03" and 0.001 as "1e-03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // The value is 0.<digits> * 10^(exp + 1).
  int point = exp + 1;
  std::string out;
  // Every digit lies right of the point: for 0.001, exp -3 gives point -2, so two zeros are padded
  // in to make "0.001".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: for 1234.5, digits "12345" and point 4 give "1234.5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string describe(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::ordered_json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::ordered_json::value_t::string:
      // dump() adds the quotes and escapes, so a quote or control character inside the string
      // shows escaped.
      return "string " + nlohmann::ordered_json(v.get<std::string>()).dump();
    case nlohmann::ordered_json::value_t::array:
      return "sequence";
    case nlohmann::ordered_json::value_t::object:
      return "map";
    case nlohmann::ordered_json::value_t::binary:
      return "byte array";
    default:
      return "unit value";
  }
}

}  // namespace

// For example, an integer 5 and "a string" give "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const nlohmann::ordered_json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value_text(const nlohmann::ordered_json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

}  // namespace qv::platform
