// Literal pieces of URL patterns as the compiler canonicalises them, with inputs that the
// URL-pattern fuzz target found wrong (fuzz/url_pattern_fuzz.cpp).
#include <gtest/gtest.h>

#include "support/url_pattern.h"

namespace qv {
namespace {

// An escaped separator is text of the component it stands in: the query keeps "?" and the
// fragment "#" as they are, the path has "?" percent-encoded as the parser writes it.
TEST(UrlPatternLiterals, EscapedSeparatorsMatchTheirOwnComponent) {
  struct Case {
    const char* pattern;
    const char* url;
  } cases[] = {
      {"https://h.test/?a\\?b", "https://h.test/?a?b"},
      {"\\s\\c://:@\\%\\C\\3\\%\\B\\1?\\x\\?\\x#", "sc://%C3%B1?x?x"},
      {"https://h.test/a\\?b", "https://h.test/a%3Fb"},
      {"https://h.test/#a\\#b", "https://h.test/#a#b"},
  };
  for (const auto& c : cases) {
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern << ": " << pattern.error();
    EXPECT_TRUE(pattern.value().matches(c.url)) << c.pattern << " against " << c.url;
  }
  EXPECT_EQ(UrlPattern::compile("https://h.test/?a\\?b").value().component(UrlPattern::Search), "a?b");
}

// ".." segments in a path piece after a wildcard would climb out of the piece; such a pattern
// does not compile (it used to stop the program, or to drop the piece's text).
TEST(UrlPatternLiterals, DotSegmentsAfterAWildcardDoNotCompile) {
  for (const char* text : {"*://*/*../..", "quorvane://a.:/*--*../..?a", "https://h.test/*x/../y"})
    EXPECT_FALSE(UrlPattern::compile(text).ok()) << text;
  EXPECT_TRUE(UrlPattern::compile("https://h.test/*/../x").ok());
}

}  // namespace
}  // namespace qv
