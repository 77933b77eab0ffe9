/*
 * Tests UrlPattern and the free wildcard_match. UrlPattern compiles pattern text into one string
 * per component, from protocol through hash, and matches URLs against those strings. The tests
 * cover the compiled component text, rejected syntax, matching an origin pattern against many
 * URLs, and '*' inside components.
 */
#include "support/url_pattern.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Compiles text and records a non-fatal failure naming the text and its error when compilation
// fails, so the calling test goes on.
UrlPattern compiled(std::string_view text) {
  auto p = UrlPattern::compile(text);
  // error() is read only when compilation failed; the ternary avoids asking a successful result
  // for its error.
  EXPECT_TRUE(p.ok()) << text << ": " << (p.ok() ? "" : p.error());
  return std::move(p).value();
}

// Parts left unwritten compile to '*'. A trailing '/' or an empty '?#' also counts as unwritten.
// The scheme and host are lowercased, ':443' on https becomes an empty port, and the path keeps
// its case, as with /Docs.
TEST(UrlPattern, OriginTextCompilesToWildcardedParts) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* username;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  } cases[] = {
      {"https://app.example.com", "https", "*", "app.example.com", "", "*", "*", "*"},
      {"https://app.example.com/", "https", "*", "app.example.com", "", "*", "*", "*"},
      {"https://app.example.com/?#", "https", "*", "app.example.com", "", "*", "*", "*"},
      {"http://localhost:5177", "http", "*", "localhost", "5177", "*", "*", "*"},
      {"HTTPS://App.Example.COM:443/Docs", "https", "*", "app.example.com", "", "/Docs", "*", "*"},
      {"https://*.example.com/a/*/b?x=1#top", "https", "*", "*.example.com", "", "/a/*/b", "x=1", "top"},
      {"https://u@h.test:8080/p", "https", "u", "h.test", "8080", "/p", "*", "*"},
      {"http://[::1]:5177", "http", "*", "[::1]", "5177", "*", "*", "*"},
      {"https://h.test/a b", "https", "*", "h.test", "", "/a%20b", "*", "*"},
      {"mailto:*", "mailto", "*", "", "", "*", "*", "*"},
      {"*://h.test", "*", "*", "h.test", "", "*", "*", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = compiled(c.text);
    // The text is kept exactly as written, upper case included, even though the components are
    // normalised.
    EXPECT_EQ(p.text(), c.text);
    EXPECT_EQ(p.component(UrlPattern::Protocol), c.protocol);
    EXPECT_EQ(p.component(UrlPattern::Username), c.username);
    EXPECT_EQ(p.component(UrlPattern::Hostname), c.hostname);
    EXPECT_EQ(p.component(UrlPattern::Port), c.port);
    EXPECT_EQ(p.component(UrlPattern::Pathname), c.pathname);
    EXPECT_EQ(p.component(UrlPattern::Search), c.search);
    EXPECT_EQ(p.component(UrlPattern::Hash), c.hash);
  }
}

// Named groups, regular-expression groups and modifiers fail to compile, as does a '?' after '*'
// or a second '?' inside the search. Ports must be numeric and no more than 65535.
TEST(UrlPattern, UnsupportedSyntaxDoesNotCompile) {
  for (const char* text : {
           "app.example.com",             // no protocol
           "/relative/*",                 // relative patterns need a base
           "https://:id.example.com",     // named group
           "https://h.test/:section",     // named group
           "https://h.test/(a|b)",        // regular expression
           "https://h.test/{a}?",         // group with modifier
           "https://h.test/a+",           // modifier
           "https://h.test/*?",           // modifier after a wildcard
           "https://h.test/?a?b",         // modifier in the search
           "https://h.test:http",         // port that is not a number
           "https://h.test:70000",        // port out of range
           "https://h t.test",            // invalid host
           "ht@p://h.test",               // invalid protocol
           "https://h.test/a\\",          // dangling escape
       }) {
    EXPECT_FALSE(UrlPattern::compile(text).ok()) << text;
  }
}

// An origin pattern accepts any path, query, fragment and credentials, but the scheme, host and
// port must all agree. Explicit :443 equals the https default and matches, while :8443, :5178, a
// missing port or an extra host label before or after fails.
TEST(UrlPattern, MatchesUrlsOfItsOriginOnly) {
  auto app = compiled("https://app.example.com");
  auto dev = compiled("http://localhost:5177");
  struct Case {
    const char* url;
    bool app, dev;
  } cases[] = {
      {"https://app.example.com", true, false},
      {"https://app.example.com/", true, false},
      {"https://app.example.com/login?next=%2F#top", true, false},
      {"https://APP.example.com:443/x", true, false},
      {"https://user:pw@app.example.com/", true, false},
      {"https://app.example.com:8443/", false, false},
      {"http://app.example.com/", false, false},
      {"https://www.app.example.com/", false, false},
      {"https://app.example.com.evil.test/", false, false},
      {"http://localhost:5177/", false, true},
      {"http://LOCALHOST:5177/a/b?c#d", false, true},
      {"http://localhost:5178/", false, false},
      {"http://localhost/", false, false},
      {"http://127.0.0.1:5177/", false, false},
      {"https://localhost:5177/", false, false},
      {"data:text/html,<p>hi</p>", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.matches(c.url), c.app) << c.url;
    EXPECT_EQ(dev.matches(c.url), c.dev) << c.url;
  }
}

// "*.example.com" needs the literal ".example.com", so bare example.com fails. In the path, '*'
// spans slashes (x/y) and may be empty (//), but text after /raw fails.
TEST(UrlPattern, WildcardsInsideComponents) {
  auto p = compiled("https://*.example.com/docs/*/raw?*#*");
  EXPECT_TRUE(p.matches("https://a.example.com/docs/x/y/raw"));
  EXPECT_TRUE(p.matches("https://a.b.example.com/docs//raw?q=1#f"));
  EXPECT_FALSE(p.matches("https://example.com/docs/x/raw"));
  EXPECT_FALSE(p.matches("https://a.example.com/docs/x/raw/more"));
  auto mail = compiled("mailto:*");
  EXPECT_TRUE(mail.matches("mailto:someone@example.com"));
  EXPECT_FALSE(mail.matches("https://example.com/"));
}

TEST(WildcardMatch, StarStandsForAnyRun) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  } cases[] = {
      {"https://*", "https://example.com/", true}, {"https://*", "https://", true},
      {"https://*", "http://example.com/", false}, {"tel:*", "tel:+15551234", true},
      {"*", "", true},                             {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},                     {"abc", "abc", true},
      {"abc", "abcd", false},                      {"a*a", "a", false},
  };
  // The pattern must cover the whole subject, so "abc" fails against "abcd". In "a*a" against "a",
  // each literal a needs its own character, and "a*b*c" against "acb" fails because c must come
  // after b.
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.subject), c.match) << c.pattern << " ~ " << c.subject;
}

}  // namespace
}  // namespace qv
