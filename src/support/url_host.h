#pragma once
// Pieces shared by the URL parser and the host parser (not part of the public URL API).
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

// One domain label (UTF-8, ASCII letters already lower case) that is not plain ASCII, or
// an ASCII label starting with "xn--", to its ASCII form; nothing when it is not a valid
// internationalized label.
std::optional<std::string> idna_label_to_ascii(const std::string& label);

// The host parser: `input` is the host text as written in the URL (UTF-8, may hold
// percent-escapes); `opaque` is true for the hosts of non-special schemes.
std::optional<UrlHost> parse_host(std::string_view input, bool opaque);

}  // namespace qv::url_detail
