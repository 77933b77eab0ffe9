#pragma once
// The update manifest served at each update endpoint: its strict reading, the package for this
// platform, and the template variables of the endpoint URLs.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/semver.h"

namespace qv::platform::updater {

inline constexpr const char* URL_NOT_SET = "the `url` field was not set on the updater response";
inline constexpr const char* SIGNATURE_NOT_SET =
    "the `signature` field was not set on the updater response";
inline constexpr const char* INVALID_PUB_DATE = "invalid value for `pub_date`: {}";
inline constexpr const char* PLATFORMS_NOT_FOUND =
    "None of the fallback platforms `{}` were found in the response `platforms` object";
// What a URL value that is not an absolute URL is expected to be.
inline constexpr std::string_view EXPECT_ABSOLUTE_URL = "an absolute URL";

struct PlatformPackage {
  std::string url;  // absolute, as the URL parser writes it back
  std::string signature;
};

struct UpdateManifest {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present when the manifest has "platforms"; the top-level package is then not used.
  std::optional<std::map<std::string, PlatformPackage>> platforms;
  std::optional<PlatformPackage> package;  // the top-level "url" and "signature"
};

// Reads a JSON document as a manifest. Errors: the JSON reader's texts ("missing field
// `version`", "duplicate field `version`", "invalid type: ..., expected ..."), URL_NOT_SET,
// SIGNATURE_NOT_SET, INVALID_PUB_DATE, and the version reader's text for a version that is not
// a semantic version.
Result<UpdateManifest> read_manifest(std::string_view json_text);

// The package for this platform: under full_key, else short_key, when the manifest has
// "platforms"; else the top-level one. Error: PLATFORMS_NOT_FOUND naming both keys.
Result<PlatformPackage> find_package(const UpdateManifest& manifest, const std::string& full_key,
                                     const std::string& short_key);

// Checks an RFC 3339 date-time ("2024-05-01T12:30:00Z", "2024-05-01T12:30:00.5+02:00");
// the error describes the first fault.
Result<void> check_rfc3339(std::string_view text);

struct TemplateValues {
  std::string current_version;  // version text
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// Fills the template variables of an endpoint URL, the percent-encoded forms first, then the
// plain ones; the version is percent-encoded (control characters, "+", DEL, non-ASCII).
std::string fill_endpoint_template(std::string url, const TemplateValues& values);

}  // namespace qv::platform::updater
