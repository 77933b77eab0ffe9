/*
 * Tests qv's semantic version parser, writer and comparisons. parse_semver accepts only
 * major.minor.patch with optional pre-release and build parts. It rejects leading zeros in
 * numbers, empty identifiers, stray characters and numbers beyond 64 bits, and version_text writes
 * a parsed value back to the same text. compare_precedence ignores build metadata, while
 * compare_versions also orders by it. strip_leading_v drops leading lowercase v before a manifest
 * is compared with the running version.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shorthand for test inputs that must parse.
qv::SemanticVersion v(const char* text) { return qv::parse_semver(text).value(); }

TEST(SemVer, ParsesAndWritesBack) {
  const char* valid[] = {"0.0.0", "0.1.2", "1.2.3-rc.1+build.5", "1.0.0-0a.x-y", "1.0.0+01.001",
                         "18446744073709551615.0.0", "1.0.0-alpha+001", "10.20.30-9.b"};
  for (const char* t : valid) {
    auto r = qv::parse_semver(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error();
    EXPECT_EQ(qv::version_text(*r), t);
  }
  auto r = v("1.2.3-rc.1+b.5");
  EXPECT_EQ(r.major, 1u);
  EXPECT_EQ(r.minor, 2u);
  EXPECT_EQ(r.patch, 3u);
  EXPECT_EQ(r.pre, "rc.1");
  EXPECT_EQ(r.build, "b.5");

  // Leading zeros are refused in version numbers and numeric pre-release identifiers (01, 00,
  // -01). They are allowed in build metadata, as 1.0.0+01.001 above shows.
  const char* invalid[] = {"",        "1",        "1.0",       "1.0.",     "01.0.0",   "1.00.0",  "1.0.0-",
                           "1.0.0-01", "1.0.0-a..b", "1.0.0+",   "1.0.0+a_b", "1.0.0 ",  " 1.0.0",  "v1.0.0",
                           "1.0.0.0", "18446744073709551616.0.0", "1.-1.0", "1.0.0-a+b+c"};
  for (const char* t : invalid) EXPECT_FALSE(qv::parse_semver(t).ok()) << t;
  EXPECT_EQ(qv::parse_semver("1.x.0").error(), "unexpected character 'x' while parsing minor version number");
}

TEST(SemVer, OrderOfReleases) {
  // Each is below the next, both in precedence and in the full order.
  const std::vector<const char*> precedence = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  // Same precedence; ordered only by build metadata.
  const std::vector<const char*> builds = {
      "1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+1.0", "1.0.0+2", "1.0.0+99999999999999999999",
      "1.0.0+A", "1.0.0+a", "1.0.0+a.1"};
  // Every neighbouring pair is checked both ways. compare_precedence must order the first list but
  // must not put a below b in the builds list.
  for (const auto* list : {&precedence, &builds}) {
    for (size_t i = 0; i + 1 < list->size(); ++i) {
      const auto a = v((*list)[i]), b = v((*list)[i + 1]);
      EXPECT_TRUE(qv::compare_versions(a, b) < 0) << (*list)[i] << " < " << (*list)[i + 1];
      EXPECT_TRUE(qv::compare_versions(b, a) > 0) << (*list)[i + 1] << " > " << (*list)[i];
      EXPECT_EQ(qv::compare_precedence(a, b) < 0, list == &precedence) << (*list)[i];
    }
  }
  // Version numbers outrank build metadata, so 1.0.0+zzz is below any 1.0.1 pre-release.
  EXPECT_TRUE(qv::compare_versions(v("1.0.0+zzz"), v("1.0.1-a")) < 0);
  EXPECT_TRUE(qv::compare_versions(v("1.2.3-x+b"), v("1.2.3-x+b")) == 0);
  // +0 and +00 differ, so build text is compared as written, not as numbers.
  EXPECT_FALSE(v("1.0.0+0") == v("1.0.0+00"));
}

TEST(SemVer, ManifestVersionAgainstRunningVersion) {
  const auto running = v("0.1.2");
  struct Case {
    const char* manifest;
    bool newer;
  } cases[] = {{"0.1.2", false}, {"0.1.1", false}, {"0.1.2-beta", false}, {"0.1.3-beta", true},
               {"v0.1.3", true}, {"vv0.1.3", true}, {"0.1.2+1", true},   {"0.2.0", true}};
  // A manifest counts as newer only when compare_versions puts it above 0.1.2. So 0.1.2+1 is newer
  // but 0.1.2-beta is not, and vv0.1.3 parses because every leading v is dropped.
  for (const auto& c : cases) {
    auto m = qv::parse_semver(qv::strip_leading_v(c.manifest));
    ASSERT_TRUE(m.ok()) << c.manifest;
    EXPECT_EQ(qv::compare_versions(*m, running) > 0, c.newer) << c.manifest;
  }
  EXPECT_EQ(qv::strip_leading_v("vvv"), "");
  // Only lowercase v is stripped.
  EXPECT_EQ(qv::strip_leading_v("V1.0.0"), "V1.0.0");
}

}  // namespace
