// The update manifest as the updater reads it: strict fields and their texts, the package for
// this platform, dates, URLs and the endpoint template.
#include <gtest/gtest.h>

#include "platform/facilities/updater_manifest.h"

namespace {

using namespace qv::platform::updater;

// A valid url and signature pair without braces, spliced into each manifest so that a case differs
// from a valid one only in the field it tests.
const std::string PKG = R"("url":"https://cdn.example/q.tar.gz","signature":"c2ln")";

struct Case {
  const char* what;
  std::string json;
  // When empty, the manifest must read; otherwise read_manifest must fail with exactly this text.
  std::string error;  // empty: valid
};

TEST(UpdateManifest, StrictReadingAndItsTexts) {
  const Case cases[] = {
      {"top-level package", R"({"version":"0.1.3",)" + PKG + "}", ""},
      {"leading v characters", R"({"version":"vv0.1.3",)" + PKG + "}", ""},
      {"version under its other name", R"({"name":"0.1.3",)" + PKG + "}", ""},
      {"unknown keys are ignored", R"({"version":"1.0.0","extra":[1,{"a":null}],)" + PKG + "}", ""},
      {"notes and a date", R"({"version":"1.0.0","notes":"n","pub_date":"2024-02-29T23:59:60.25+05:30",)" + PKG + "}", ""},
      {"platforms win over the top level",
       R"({"version":"1.0.0","url":"not a url","platforms":{"darwin-x86_64":{)" + PKG + "}}}", ""},
      {"version missing", "{" + PKG + "}", "missing field `version`"},
      {"version twice", R"({"version":"1.0.0","version":"1.0.1",)" + PKG + "}", "duplicate field `version`"},
      {"version and name", R"({"version":"1.0.0","name":"1.0.1",)" + PKG + "}", "duplicate field `version`"},
      {"version not a string", R"({"version":3,)" + PKG + "}", "invalid type: integer `3`, expected a string"},
      {"version not semantic", R"({"version":"1.0",)" + PKG + "}",
       "unexpected end of input while parsing patch version number"},
      {"url missing", R"({"version":"1.0.0","signature":"c2ln"})",
       "the `url` field was not set on the updater response"},
      {"url tested before signature", R"({"version":"1.0.0"})",
       "the `url` field was not set on the updater response"},
      {"signature missing", R"({"version":"1.0.0","url":"https://cdn.example/q.tar.gz"})",
       "the `signature` field was not set on the updater response"},
      {"relative url", R"({"version":"1.0.0","url":"/q.tar.gz","signature":"c2ln"})",
       "invalid value: string \"/q.tar.gz\", expected an absolute URL"},
      {"platforms not a map", R"({"version":"1.0.0","platforms":[]})",
       "invalid type: sequence, expected a map"},
      {"platform package without signature",
       R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"https://a.example/x"}}})",
       "missing field `signature`"},
      {"platform url relative",
       R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"x.tar.gz","signature":"s"}}})",
       "invalid value: string \"x.tar.gz\", expected an absolute URL"},
      {"a word for a date", R"({"version":"1.0.0","pub_date":"yesterday",)" + PKG + "}",
       "invalid value for `pub_date`: expected a digit in the year"},
      {"not an object", "[]", "invalid type: sequence, expected struct UpdateManifest"},
  };
  // Every case is a fresh read_manifest call, so one case's failure does not affect the next.
  for (const auto& c : cases) {
    auto m = read_manifest(c.json);
    if (c.error.empty()) {
      // On an unexpected failure, the reader's own error text is printed beside the case name.
      EXPECT_TRUE(m.ok()) << c.what << ": " << m.error();
    } else {
      // ASSERT leaves the whole test on an unexpected success, so later cases and the final check
      // are then not run.
      ASSERT_FALSE(m.ok()) << c.what;
      EXPECT_EQ(m.error(), c.error) << c.what;
    }
  }
  // The leading "v" is stripped while the prerelease and build parts are kept, so version_text
  // gives back "0.1.3-beta.1+b7".
  auto m = read_manifest(R"({"version":"v0.1.3-beta.1+b7",)" + PKG + "}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(qv::version_text(m->version), "0.1.3-beta.1+b7");
  // Without a platforms map, the top-level url and signature become the package.
  EXPECT_EQ(m->package->url, "https://cdn.example/q.tar.gz");
}

// The accepted forms include a lowercase "t" and "z", a fraction with a negative offset, the leap
// day of 2000 and a leap second of 60.
TEST(UpdateManifest, Rfc3339DateTimes) {
  for (const char* good : {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-05-01T12:30:00.123456-07:00",
                           "2000-02-29T00:00:00+00:00", "2016-12-31T23:59:60Z"}) {
    EXPECT_TRUE(check_rfc3339(good).ok()) << good;
  }
  // Each bad case breaks one rule: an empty or date-only text, a space separator, month 13, the
  // 29th of February 2023, the 31st of April, hour 24, minute 60, no offset, an empty fraction, an
  // offset without a colon, trailing text, or a two-digit year.
  for (const char* bad : {"", "2024-05-01", "2024-05-01 12:30:00Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T12:60:00Z", "2024-05-01T12:30:00", "2024-05-01T12:30:00.Z",
                          "2024-05-01T12:30:00+0100", "2024-05-01T12:30:00Zjunk", "24-05-01T12:30:00Z"}) {
    EXPECT_FALSE(check_rfc3339(bad).ok()) << bad;
  }
}

TEST(UpdateManifest, PackageForThisPlatform) {
  auto read = [](const std::string& platforms) {
    // value() demands that a manifest with only version and platforms reads successfully.
    return read_manifest(R"({"version":"9.0.0","platforms":)" + platforms + "}").value();
  };
  auto pkg = [](const char* host) {
    return std::string(R"({"url":"https://)") + host + R"(/x","signature":"s"})";
  };
  // find_package tries the full key first and the short key only when the full one is absent.
  const std::string full = "darwin-x86_64-app", short_key = "darwin-x86_64";
  auto both = read("{\"" + short_key + "\":" + pkg("short") + ",\"" + full + "\":" + pkg("full") + "}");
  EXPECT_EQ(find_package(both, full, short_key)->url, "https://full/x");
  auto only_short = read("{\"" + short_key + "\":" + pkg("short") + "}");
  EXPECT_EQ(find_package(only_short, full, short_key)->url, "https://short/x");
  auto foreign = read("{\"darwin-aarch64\":" + pkg("arm") + "}");
  // With neither key present, the error lists both keys in the order they were tried.
  auto missing = find_package(foreign, full, short_key);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found "
            "in the response `platforms` object");
}

TEST(UpdateManifest, EndpointTemplateVariables) {
  // The values fill, in order, the current version, target, architecture and bundle type
  // placeholders.
  const TemplateValues v{"1.2.3-rc.1+build.5", "darwin", "x86_64", "app"};
  // The "+" in the version becomes %2B, so the build part survives as part of the query path.
  EXPECT_EQ(fill_endpoint_template("https://u.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", v),
            "https://u.example/darwin/x86_64/1.2.3-rc.1%2Bbuild.5?k=app");
  // Percent-encoded braces count as a placeholder too, so both forms of the target are replaced.
  EXPECT_EQ(fill_endpoint_template("https://u.example/%7B%7Btarget%7D%7D-{{target}}", v),
            "https://u.example/darwin-darwin");
  // A URL without placeholders comes back unchanged.
  EXPECT_EQ(fill_endpoint_template("https://u.example/latest.json", v), "https://u.example/latest.json");
  const TemplateValues odd{"1.0.0-\x7f\xc3\xa9", "t", "a", "b"};
  // Bytes outside printable ASCII are percent-encoded one byte at a time in uppercase hex.
  EXPECT_EQ(fill_endpoint_template("https://u.example/{{current_version}}", odd),
            "https://u.example/1.0.0-%7F%C3%A9");
}

}  // namespace
