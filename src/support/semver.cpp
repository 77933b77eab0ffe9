/*
 * Parsing walks the text once with a shared position: read_number takes the three numbers,
 * read_identifiers takes the pre-release part after '-' and the build part after '+', and
 * parse_semver rejects anything left over. Ordering splits identifier lists at dots and compares
 * the pieces pairwise, and only compare_versions goes on to build metadata.
 */
#include "support/semver.h"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string char_text(char c) { return std::string("'") + c + "'"; }

// Reads one version number at `pos`, advancing it.
Result<uint64_t> read_number(std::string_view text, size_t& pos, const char* what) {
  const size_t start = pos;
  if (pos >= text.size()) return make_error(std::string("unexpected end of input while parsing ") + what);
  if (!is_digit(text[pos]))
    return make_error("unexpected character " + char_text(text[pos]) + " while parsing " + what);
  uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const uint64_t d = static_cast<uint64_t>(text[pos] - '0');
    // Checks, before multiplying, that value * 10 + d stays within UINT64_MAX: after
    // 1844674407370955161 a digit 5 fits and gives UINT64_MAX, but a 6 exceeds (UINT64_MAX - 6) /
    // 10 = 1844674407370955160 and fails.
    if (value > (UINT64_MAX - d) / 10) return make_error(std::string("value of ") + what + " exceeds 2^64 - 1");
    value = value * 10 + d;
    ++pos;
  }
  // Checked only after all digits are read, so "0" passes while "00" and "01" fail.
  if (text[start] == '0' && pos - start > 1) return make_error(std::string("invalid leading zero in ") + what);
  return value;
}

// Reads dot-separated identifiers at `pos` up to `stop` (or the end), advancing `pos`.
Result<std::string> read_identifiers(std::string_view text, size_t& pos, char stop, bool pre) {
  const char* what = pre ? "pre-release identifier" : "build metadata";
  const size_t start = pos;
  size_t ident = pos;
  for (;; ++pos) {
    // The build part passes '\0' as its stop, so it runs to the end of the text; a NUL byte would
    // end it early and be left for parse_semver's final check.
    const bool at_end = pos >= text.size() || text[pos] == stop;
    if (at_end || text[pos] == '.') {
      const std::string_view id = text.substr(ident, pos - ident);
      // Catches an empty part or an empty piece, as in "1.2.3-", "1.2.3-a..b" or a trailing dot.
      if (id.empty()) return make_error(std::string("empty identifier segment in ") + what);
      // Only pre-release identifiers refuse leading zeros; build metadata such as "001" is kept.
      if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
        return make_error(std::string("invalid leading zero in ") + what);
      if (at_end) break;
      ident = pos + 1;
      continue;
    }
    if (!is_ident_char(text[pos]))
      return make_error("unexpected character " + char_text(text[pos]) + " in " + what);
  }
  // pos is left on the stop character, so the caller still sees the '+' that starts build
  // metadata.
  return std::string(text.substr(start, pos - start));
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  // An absent part gives an empty list, which ranks below any non-empty list in the final size
  // comparison.
  if (s.empty()) return parts;
  size_t i = 0;
  for (;;) {
    const size_t j = s.find('.', i);
    parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

// Numeric texts by value, whatever their length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Comparing texts lets numbers longer than 64 bits be ordered: once the zeros are dropped, a
  // longer text is larger ("9" before "10"), and texts of equal length compare by bytes. All zeros
  // become empty, so "0" equals "00".
  const auto strip = [](std::string_view s) {
    const size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
  };
  const auto x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

// Identifier lists, one by one; `leading_zeros_count` breaks ties of numeric identifiers of
// equal value by their written length (build metadata only).
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b, bool leading_zeros_count) {
  const auto xs = split_dots(a), ys = split_dots(b);
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = compare_numeric(xs[i], ys[i]);
      // "01" and "1" are equal in value; the two-character one ranks above.
      if (c == 0 && leading_zeros_count) c = xs[i].size() <=> ys[i].size();
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = xs[i].compare(ys[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // Every shared identifier matched, so the shorter list is below: "alpha" comes before "alpha.1".
  return xs.size() <=> ys.size();
}

}  // namespace

Result<SemanticVersion> parse_semver(std::string_view text) {
  SemanticVersion v;
  size_t pos = 0;
  if (text.empty()) return make_error("empty string, expected a semver version");
  const char* parts[] = {"major version number", "minor version number", "patch version number"};
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(text, pos, parts[i]);
    if (!n.ok()) return make_error(n.error());
    *fields[i] = *n;
    if (i < 2) {
      // "1.2" ends here and reports the patch version number as missing.
      if (pos >= text.size()) return make_error(std::string("unexpected end of input while parsing ") + parts[i + 1]);
      if (text[pos] != '.')
        return make_error("unexpected character " + char_text(text[pos]) + " after " + parts[i]);
      ++pos;
    }
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = read_identifiers(text, pos, '+', true);
    if (!pre.ok()) return make_error(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = read_identifiers(text, pos, '\0', false);
    if (!build.ok()) return make_error(build.error());
    v.build = std::move(*build);
  }
  // Anything after the patch number that is not a '-' or '+' part ends up here, such as the x in
  // "1.2.3x".
  if (pos < text.size())
    return make_error("unexpected character " + char_text(text[pos]) + " after patch version number");
  return v;
}

std::string version_text(const SemanticVersion& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release without a pre-release part ranks above one with it: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_identifiers(a.pre, b.pre, false);
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_identifiers(a.build, b.build, true);
}

std::string_view strip_leading_v(std::string_view text) {
  // Every leading 'v' is dropped, so "vv1.0.0" gives "1.0.0"; an empty or all-'v' text gives an
  // empty view.
  const size_t i = text.find_first_not_of('v');
  return i == std::string_view::npos ? std::string_view() : text.substr(i);
}

}  // namespace qv
