#pragma once
// The application's version as a semantic version (major.minor.patch, optional pre-release
// and build metadata).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::config {

struct PackageVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers joined by ".", empty when none
  std::string build;  // build metadata identifiers joined by ".", empty when none
  bool operator==(const PackageVersion&) const = default;
};

// Reads a Semantic Versioning 2.0.0 text; nothing when it is not one.
std::optional<PackageVersion> parse_package_version(std::string_view text);

}  // namespace qv::config
