#pragma once
// Pieces shared by the URL parser and the host parser (not part of the public URL API).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.h"

namespace qv::url_detail {

// The percent-encode sets; each one contains the bytes of every code point above U+007E.
enum class EncodeSet : unsigned char { c0_control, fragment, query, special_query, path, userinfo };

namespace tables {
// One flag per ASCII code point and set; every byte above 0x7E is in every set.
struct EncodeTable {
  bool in[6][128];
};
constexpr EncodeTable make_encode_table() {
  EncodeTable t{};
  constexpr const char* extra[6] = {"", " \"<>`", " \"#<>", " \"#<>'", " \"#<>?^`{}",
                                    " \"#<>?^`{}/:;=@[\\]|"};
  for (int set = 0; set < 6; ++set) {
    for (int c = 0; c < 0x20; ++c) t.in[set][c] = true;
    t.in[set][0x7F] = true;
    for (const char* p = extra[set]; *p; ++p) t.in[set][static_cast<unsigned char>(*p)] = true;
  }
  return t;
}
inline constexpr EncodeTable kEncode = make_encode_table();
}  // namespace tables

inline bool in_encode_set(unsigned char byte, EncodeSet set) {
  return byte >= 0x80 || tables::kEncode.in[static_cast<int>(set)][byte];
}

// Appends `byte`, as "%XX" when it is in `set`. Multi-byte UTF-8 code points are encoded one
// byte at a time, which is the same as encoding the code point's UTF-8 bytes.
inline void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 0xF]);
}

// One step of UTF-8 decoding at s[i]: a well-formed sequence's length, or else the length of
// the bytes that one U+FFFD replaces (the lead byte and the continuation bytes that still fit
// it, at least 1), the way the Encoding Standard's UTF-8 decoder reads them.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
inline Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {k, false};
  }
  return {n, true};
}

inline bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// One domain label (UTF-8, ASCII letters already lower case) that is not plain ASCII, or
// an ASCII label starting with "xn--", to its ASCII form; nothing when it is not a valid
// internationalized label.
std::optional<std::string> idna_label_to_ascii(const std::string& label);

// The host parser: `input` is the host text as written in the URL (UTF-8, may hold
// percent-escapes); `opaque` is true for the hosts of non-special schemes.
std::optional<UrlHost> parse_host(std::string_view input, bool opaque);

}  // namespace qv::url_detail
