// Internationalized domain labels to their ASCII ("xn--") form, the way browsers convert them.
//
// libidn2 does the Unicode mapping and the validity checks. Where its rules are stricter
// than those of URLs it is given smaller pieces of the label and the result is put
// together here, with our own punycode:
// - URLs accept any ASCII in a label ("a-", "--x", "x!y"); libidn2 refuses hyphens at the
//   ends or in the third and fourth places, and ASCII punctuation. So the label is cut at
//   its ASCII code points, which the mapping leaves alone and which never join a
//   preceding code point under normalization; only the non-ASCII runs go to libidn2.
//   This also keeps libidn2's 63-byte label limit, which URLs do not have, out of the way
//   for long labels that are mostly ASCII.
// - URLs keep ß, ς, ZWNJ and ZWJ (nontransitional processing). libidn2's nontransitional
//   mode also applies the stricter IDNA2008 repertoire, which refuses symbols such as
//   U+2603 that browsers accept. Its transitional mode is the same mapping for every other
//   code point, so it is used, and ß and ς are kept out of what it is given.
// - Labels with a right-to-left code point, or with ZWNJ/ZWJ, are checked as a whole in
//   nontransitional mode, since the bidirectional and joiner rules look at the whole label.
// - "xn--" labels are decoded with our own Punycode (RFC 3492) and the decoded label goes
//   through the same conversion, which must give it back unchanged; libidn2's own checks of
//   such labels include the hyphen rules that URLs do not apply.
#include <idn2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/url_host.h"

namespace qv::url_detail {
namespace {

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- punycode (RFC 3492) ----

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

std::optional<std::string> punycode_encode(const std::u32string& input) {
  std::string out;
  for (const char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (const char32_t c : input)
      if (c >= n && c < m) m = c;
    const std::uint64_t step = std::uint64_t{m - n} * (handled + 1);
    if (step > UINT32_MAX - delta) return std::nullopt;
    delta += static_cast<std::uint32_t>(step);
    n = m;
    for (const char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out.push_back(encode_digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(encode_digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  const std::size_t dash = input.rfind('-');
  std::size_t pos = 0;
  // The code points before the last delimiter are copied; "if more than zero code points were
  // consumed then consume one more (which will be the last delimiter)". A delimiter in front
  // is read as a digit, which fails.
  if (dash != std::string_view::npos && dash > 0) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(input[i]));
    }
    pos = dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      const char c = input[pos++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z')
        digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z')
        digit = static_cast<std::uint32_t>(c - 'A');
      else if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0' + 26);
      else
        return std::nullopt;
      if (digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > 0x10FFFF - n) return std::nullopt;
    n += i / points;
    i %= points;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// ---- labels ----

bool has_joiner(std::string_view label) {
  return label.find("\xE2\x80\x8C") != std::string_view::npos ||  // U+200C ZWNJ
         label.find("\xE2\x80\x8D") != std::string_view::npos;    // U+200D ZWJ
}

// A code point of a right-to-left script (Hebrew, Arabic, Syriac, Thaana, N'Ko, ..., and
// their presentation forms).
bool has_right_to_left(std::string_view label) {
  for (const char32_t cp : utf8_to_u32(label))
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
        (cp >= 0xFE70 && cp <= 0xFEFC) || (cp >= 0x10800 && cp <= 0x10FFF) ||
        (cp >= 0x1E800 && cp <= 0x1EFFF))
      return true;
  return false;
}

std::optional<std::string> lookup(const std::string& text, int flags) {
  char* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                reinterpret_cast<std::uint8_t**>(&out), flags);
  if (rc != IDN2_OK) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  return result;
}

// Calls `each` with every '.'-separated part of `text`, and `dot` between them.
template <class Each, class Dot>
bool for_each_part(std::string_view text, Each each, Dot dot) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('.', start);
    if (!each(text.substr(start, end == std::string_view::npos ? end : end - start)))
      return false;
    if (end == std::string_view::npos) return true;
    dot();
    start = end + 1;
  }
}

// The mapped Unicode text of `piece` (which libidn2 checks), as UTF-8. The mapping can yield
// full stops (U+2488 becomes "1."), so the text may hold more than one label.
std::optional<std::string> map_piece(const std::string& piece) {
  const auto ascii = lookup(piece, IDN2_TRANSITIONAL);
  if (!ascii) return std::nullopt;
  std::string out;
  const bool ok = for_each_part(
      *ascii,
      [&](std::string_view label) {
        if (!label.starts_with("xn--")) {
          out += label;
          return true;
        }
        const auto decoded = punycode_decode(label.substr(4));
        if (!decoded) return false;
        for (const char32_t cp : *decoded) append_utf8(out, cp);
        return true;
      },
      [&] { out.push_back('.'); });
  if (!ok) return std::nullopt;
  return out;
}

// ASCII, ß and ς map to themselves and never join a preceding code point under
// normalization.
bool copied_as_is(char32_t c) { return c < 0x80 || c == 0xDF || c == 0x3C2; }

bool all_ascii(std::u32string_view code_points) {
  for (const char32_t cp : code_points)
    if (cp >= 0x80) return false;
  return true;
}

std::optional<std::string> unicode_label_to_ascii(const std::string& label, bool decoded);

// An ASCII "xn--" label (lower case). Its Punycode is decoded, and the decoded label must be
// one that the conversion keeps exactly as it is: valid code points (or deviations) only, in
// NFC, not starting with a combining mark, and passing the joiner and bidirectional checks, the
// same as the label written out. Domain to ASCII runs UTS #46 with IgnoreInvalidPunycode
// false, which for such a label says: "Attempt to convert the rest of the label to Unicode
// according to Punycode. If that conversion fails and if not IgnoreInvalidPunycode, record
// that there was an error", then "If the label is empty, or if the label contains only ASCII
// code points, record that there was an error", then "Verify that the label meets the validity
// criteria in Section 4.1, Validity Criteria for Nontransitional Processing". The result is
// the decoded label encoded again.
std::optional<std::string> a_label_to_ascii(std::string_view label) {
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty() || all_ascii(*decoded)) return std::nullopt;
  std::string text;
  for (const char32_t cp : *decoded) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;  // a surrogate is no code point
    append_utf8(text, cp);
  }
  const auto encoded = punycode_encode(*decoded);
  if (!encoded) return std::nullopt;
  std::string ascii = "xn--" + *encoded;
  const auto converted = unicode_label_to_ascii(text, true);
  if (!converted || *converted != ascii) return std::nullopt;
  return ascii;
}

// A label that holds a non-ASCII code point. `decoded` is set for the decoded form of an "xn--"
// label, which may not turn into another "xn--" label (it would have to start with "xn--" or
// be changed by the mapping, and either makes it invalid).
std::optional<std::string> unicode_label_to_ascii(const std::string& label, bool decoded) {
  if (has_right_to_left(label) || has_joiner(label)) return lookup(label, IDN2_NONTRANSITIONAL);

  // Map the label piece by piece: the code points that map to themselves are copied, and
  // the runs of other code points between them go to libidn2. A run is sent together with
  // the ASCII letter before it (a letter and a following combining mark may compose); after
  // any other copied code point it gets a stand-in '0' (which composes with nothing), so
  // that libidn2 does not take the run's first code point for the label's first.
  const std::u32string cps = utf8_to_u32(label);
  std::string mapped;
  for (std::size_t i = 0; i < cps.size();) {
    const char32_t c = cps[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool run_follows = i + 1 < cps.size() && !copied_as_is(cps[i + 1]);
    if (copied_as_is(c) && !(letter && run_follows)) {
      append_utf8(mapped, c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < cps.size() && !copied_as_is(cps[end])) ++end;
    const bool stand_in = i > 0 && !copied_as_is(c);
    std::string run = stand_in ? "0" : "";
    for (std::size_t k = i; k < end; ++k) append_utf8(run, cps[k]);
    const auto piece = map_piece(run);
    if (!piece || (stand_in && !piece->starts_with('0'))) return std::nullopt;
    mapped.append(*piece, stand_in ? 1 : 0);
    i = end;
  }

  // Each resulting label back to ASCII.
  std::string out;
  const bool ok = for_each_part(
      mapped,
      [&](std::string_view part) {
        const std::u32string code_points = utf8_to_u32(part);
        const bool ascii = all_ascii(code_points);
        if (part.starts_with("xn--")) {
          // A label that reads "xn--" once mapped is taken as Punycode; "If the label contains
          // any non-ASCII code point (i.e., a code point greater than U+007F), record that
          // there was an error".
          const auto checked = ascii && !decoded ? a_label_to_ascii(part) : std::nullopt;
          if (checked) out += *checked;
          return checked.has_value();
        }
        if (ascii) {
          out += part;
          return true;
        }
        const auto encoded = punycode_encode(code_points);
        if (encoded) out += "xn--" + *encoded;
        return encoded.has_value();
      },
      [&] { out.push_back('.'); });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> idna_label_to_ascii(const std::string& label) {
  for (const char c : label)
    if (static_cast<unsigned char>(c) >= 0x80) return unicode_label_to_ascii(label, false);
  return a_label_to_ascii(label);
}

}  // namespace qv::url_detail
