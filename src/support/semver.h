#pragma once
// Semantic Versioning 2.0.0: parsing, the text form and the order in which releases compare.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qv {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by ".", without the "-"; empty when none
  std::string build;  // build identifiers joined by ".", without the "+"; empty when none

  // Equal in every part, build metadata included.
  bool operator==(const SemanticVersion&) const = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: numbers without leading zeros that fit in
// 64 bits, identifiers of [0-9A-Za-z-] that are not empty, numeric pre-release identifiers
// without leading zeros. Nothing may stand before or after it.
Result<SemanticVersion> parse_semver(std::string_view text);

// major.minor.patch, then "-" and the pre-release part, then "+" and the build part.
std::string version_text(const SemanticVersion& v);

// Precedence: major, minor, patch as numbers; a pre-release below the same version without
// one; pre-release identifiers one by one (numeric ones by value and below alphanumeric ones,
// alphanumeric ones by their bytes, a shorter list below a longer one it begins). Build
// metadata plays no part.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// The order of releases: precedence, then build metadata identifier by identifier (numeric
// ones by value and, at equal value, the one with more leading zeros above; numeric below
// alphanumeric; alphanumeric by bytes; a shorter list below a longer one it begins, so no
// build metadata is below some). Equal only for equal versions.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// The text with its leading "v" characters dropped ("v1.2.3" -> "1.2.3"), as release
// manifests and signed version fields may write it.
std::string_view strip_leading_v(std::string_view text);

}  // namespace qv
