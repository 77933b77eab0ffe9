#include "support/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace {

using nlohmann::json;

json load(const std::string& name) {
  std::ifstream in(std::string(QV_SHARED_DIR) + "/conformance/" + name);
  if (!in) throw std::runtime_error("cannot open " + name);
  return json::parse(in);
}

std::optional<qv::Url> parse_case(const json& c) {
  const auto& input = c.at("input").get_ref<const std::string&>();
  if (c.at("base").is_null()) return qv::parse_url(input);
  return qv::parse_url(input, std::string_view(c.at("base").get_ref<const std::string&>()));
}

// Cases of this copy of the test data that the standard has changed since: domain to ASCII
// now runs UTS #46 on every domain with an "xn--" label ("If beStrict is false, domain is an
// ASCII string, and strictly splitting domain on U+002E (.) does not produce any item that
// starts with an ASCII case-insensitive match for "xn--", this step is equivalent to ASCII
// lowercasing domain"), with IgnoreInvalidPunycode false, and UTS #46 refuses an "xn--" label
// that decodes to nothing or to ASCII only ("If the label is empty, or if the label contains
// only ASCII code points, record that there was an error"). Each of these is a failure now, as
// in later copies of the data.
const std::set<std::string> kFailureSinceThisCopy = {
    "http://a.b.c.xn--pokxncvks",  "http://10.0.0.xn--pokxncvks", "http://a.b.c.XN--pokxncvks",
    "http://a.b.c.Xn--pokxncvks",  "http://10.0.0.XN--pokxncvks", "http://10.0.0.xN--pokxncvks",
    "file://xn--/p",               "https://xn--/",
};

// Every case of the Web Platform Tests URL data must pass, IDNA cases included.
TEST(UrlConformance, WebPlatformTestsUrlTestData) {
  const json cases = load("url-wpt-urltestdata.json");
  int total = 0, passed = 0, changed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // strings are comments
    ++total;
    const auto url = parse_case(c);
    const std::string what = c.at("input").dump() + " base " + c.at("base").dump();
    const bool changed_since = kFailureSinceThisCopy.contains(c.at("input").get<std::string>());
    changed += changed_since;
    if (c.value("failure", false) || changed_since) {
      EXPECT_FALSE(url) << what << " parsed as " << url->href();
      passed += !url;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << what << " failed to parse";
      continue;
    }
    const std::pair<const char*, std::string> got[] = {
        {"href", url->href()},         {"protocol", url->protocol()},
        {"username", url->username()}, {"password", url->password()},
        {"host", url->host()},         {"hostname", url->hostname()},
        {"port", url->port()},         {"pathname", url->pathname()},
        {"search", url->search()},     {"hash", url->hash()},
        {"origin", url->origin()}};
    bool ok = true;
    for (const auto& [key, value] : got) {
      if (!c.contains(key)) continue;  // some cases leave the origin out
      EXPECT_EQ(value, c.at(key).get<std::string>()) << key << " of " << what;
      ok = ok && value == c.at(key).get<std::string>();
    }
    passed += ok;
  }
  std::cout << "WPT URL cases passed: " << passed << " of " << total << " (" << changed
            << " of them failures since this copy of the data)\n";
  EXPECT_EQ(passed, total);
  EXPECT_EQ(changed, static_cast<int>(kFailureSinceThisCopy.size()));
}

// Queries and fragments percent-encode UTF-8 the same way whatever the script.
TEST(UrlConformance, WebPlatformTestsPercentEncoding) {
  const json cases = load("url-wpt-percent-encoding.json");
  int total = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    const auto& input = c.at("input").get_ref<const std::string&>();
    const std::string expected = c.at("output").at("utf-8");
    const auto url = qv::parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->search(), "?" + expected) << input;
    EXPECT_EQ(url->hash(), "#" + expected) << input;
  }
  EXPECT_GT(total, 0);
}

struct Expect {
  const char* input;
  const char* href;
  const char* host;
  const char* pathname;
  const char* search;
  const char* origin;
};

// Shapes the application itself relies on: its deep links, its web origin, the schemes it
// hands to the system browser and its data: pages.
TEST(Url, ApplicationShapes) {
  const Expect cases[] = {
      {"quorvane://open/path?x=1", "quorvane://open/path?x=1", "open", "/path", "?x=1", "null"},
      // Hosts of non-special schemes are opaque: their case is kept.
      {"QUORVANE://Open/A%2fb", "quorvane://Open/A%2fb", "Open", "/A%2fb", "", "null"},
      {"quorvane:open", "quorvane:open", "", "open", "", "null"},
      {"https://Example.COM:443/", "https://example.com/", "example.com", "/", "", "https://example.com"},
      {"https://example.com:08443/a/./b/../c", "https://example.com:8443/a/c", "example.com:8443",
       "/a/c", "", "https://example.com:8443"},
      {"HTTP://EXAMPLE.com:80", "http://example.com/", "example.com", "/", "", "http://example.com"},
      {"wss://h:443/", "wss://h/", "h", "/", "", "wss://h"},
      {"mailto:Someone@Example.com?subject=Hi there", "mailto:Someone@Example.com?subject=Hi%20there",
       "", "Someone@Example.com", "?subject=Hi%20there", "null"},
      {"tel:+1 555 0100", "tel:+1 555 0100", "", "+1 555 0100", "", "null"},
      {"about:blank", "about:blank", "", "blank", "", "null"},
      {"data:text/html,<p>50% off</p>", "data:text/html,<p>50% off</p>", "", "text/html,<p>50% off</p>",
       "", "null"},
      {"file:///home/u/a b.jpg", "file:///home/u/a%20b.jpg", "", "/home/u/a%20b.jpg", "", "null"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/", "", "http://127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "[::1]:8080", "/", "",
       "http://[::1]:8080"},
      {"https://münchen.example/", "https://xn--mnchen-3ya.example/", "xn--mnchen-3ya.example", "/", "",
       "https://xn--mnchen-3ya.example"},
      // Ill-formed UTF-8 reads as U+FFFD.
      {"https://h/\xFF?\xC3", "https://h/%EF%BF%BD?%EF%BF%BD", "h", "/%EF%BF%BD", "?%EF%BF%BD",
       "https://h"},
      // One U+FFFD for each ill-formed piece: a lead byte with the continuation bytes that fit it.
      {"https://h/\xE1\x98" "b\xF0\x9F\x98", "https://h/%EF%BF%BDb%EF%BF%BD", "h", "/%EF%BF%BDb%EF%BF%BD",
       "", "https://h"},
  };
  for (const auto& e : cases) {
    const auto url = qv::parse_url(e.input);
    ASSERT_TRUE(url) << e.input;
    EXPECT_EQ(url->href(), e.href) << e.input;
    EXPECT_EQ(url->host(), e.host) << e.input;
    EXPECT_EQ(url->pathname(), e.pathname) << e.input;
    EXPECT_EQ(url->search(), e.search) << e.input;
    EXPECT_EQ(url->origin(), e.origin) << e.input;
    // What the serializer writes reads back as the same URL.
    const auto again = qv::parse_url(url->href());
    ASSERT_TRUE(again) << e.input;
    EXPECT_EQ(*again, *url) << e.input;
  }
}

TEST(Url, Refused) {
  const char* cases[] = {
      "",                        // no scheme and no base
      "example.com/path",        // relative without a base
      "https://",                // special scheme without a host
      "https://user@/",          // credentials without a host
      "https://example.com:65536/",
      "https://exa mple.com/",
      "https://[::1/",
      "http://1.2.3.256/",       // ends in a number, so it must be an IPv4 address
      "https://\xC3\xBC%00.com/",  // a NUL inside an internationalized name
      "https://%F0%9F%98%80%3C.com/",
      "quorvane://a b/",         // forbidden code point in an opaque host
      // Percent-decoded host bytes that are not UTF-8 read as U+FFFD, which no domain holds.
      "http://ho%923st/",
      "file://%C1%C1pp",
      "ftp:%e1%98//%83",
      "https:/+%EF%BFhttp:/le#",
      "http://b%ef'cxn-$%81%88.com",
      "http://a%ED%A0%80b/",     // an encoded surrogate
      "http://a%C0%AEb/",        // an overlong '.'
  };
  for (const char* input : cases) EXPECT_FALSE(qv::parse_url(input)) << input;
}

// Hosts of non-special schemes are opaque: neither percent-decoded nor converted.
TEST(Url, OpaqueHostsAreKeptAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"quorvane://ho%92st/", "quorvane://ho%92st/"},
      {"quorvane://xn--/p", "quorvane://xn--/p"},
      {"quorvane://XN--cvks/", "quorvane://XN--cvks/"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = qv::parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

// Internationalized names where libidn2's own rules are stricter than those of URLs, or
// where the label has to be checked as a whole.
TEST(Url, InternationalizedDomains) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://\xC3\xBC-.example/", "xn----dha.example"},    // hyphen at the end
      {"https://ab--\xC3\xBC.example/", "xn--ab---3ra.example"},  // hyphens 3 and 4
      {"https://-\xCC\x81\xC3\xBC.example/", "xn----eha46m.example"},  // mark after '-'
      {"https://\xC3\xBC!.example/", "xn--!-dha.example"},    // ASCII punctuation
      {"https://e\xCC\x81.example/", "xn--9ca.example"},      // e + U+0301 composes
      {"https://\xE2\x98\x83\xC3\x9F.example/", "xn--zca921q.example"},  // symbol with ß
      {"https://\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA.example/", "xn--5dbqzzl.example"},
      // "xn--" labels that decode to valid labels, in any case and in file hosts too.
      {"http://XN--ZCA.com/", "xn--zca.com"},                      // ß, a deviation
      {"http://Xn--5dbqzzl.example/", "xn--5dbqzzl.example"},      // right to left
      {"http://xn----dha.example/", "xn----dha.example"},          // "ü-": no hyphen rules
      {"file://xn--mnchen-3ya/p", "xn--mnchen-3ya"},
      {"https://\xEF\xBD\x98n--zca.example/", "xn--zca.example"},  // maps to "xn--zca"
  };
  for (const auto& [input, hostname] : cases) {
    const auto url = qv::parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hostname(), hostname) << input;
  }
  const std::string long_label = "https://" + std::string(70, 'a') + "\xC3\xBC.example/";
  ASSERT_TRUE(qv::parse_url(long_label));
  EXPECT_EQ(qv::parse_url(long_label)->hostname(), "xn--" + std::string(70, 'a') + "-tih.example");

  const char* refused[] = {
      "https://x.xn--pokxncvks.\xC3\xBC/",  // bad punycode in a non-ASCII name
      "https://a\xD6\xBE" "b.example/",    // left-to-right label holding a right-to-left mark
      "https://\xEF\xBD\x98n--a\xC3\xBC.example/",  // maps to "xn--..." that is not punycode
      // "xn--" labels in ASCII names are decoded and checked as well.
      "http://a.b.c.XN--cvks",   // U+333B U+3344 are mapped to other code points
      "file://xn--/p",           // decodes to nothing
      "http://xn--ascii-/",      // decodes to ASCII only
      "http://xn--a/",           // not Punycode
      "http://xn---abc/",        // a delimiter with nothing before it is not skipped
      "http://xn--zca.xn--a/",
      "http://xn--u-ccb/",       // "u" U+0308: not in NFC
      "http://xn--a-wbb/",       // begins with a combining mark
      "http://xn--7ba/",         // "Ä" is mapped to "ä"
      "http://xn--a-vca/",       // U+00AD is ignored by the mapping
      "http://xn--a-83t/",       // U+3002 is mapped to '.'
      "http://xn--a-ecp.ru/",    // U+2488 is disallowed
      "http://xn--ib9b/",        // decodes to a surrogate
      "http://xn--xn---3ra/",    // decodes to a label that begins with "xn--"
      "http://xn--1ug.example/", // U+200D without the context the joiner rule asks for
      "https://\xEF\xBD\x98n--a/",  // maps to "xn--a"
  };
  for (const char* input : refused) EXPECT_FALSE(qv::parse_url(input)) << input;
}

// Inputs where the comparison with Node's URL (fuzz/url_node_fuzz.cpp) found a difference and
// the standard's answer is ours; nullptr is a failure.
TEST(Url, InputsWhereNodeDiffers) {
  struct Case {
    const char* input;
    const char* base;
    const char* href;
  } cases[] = {
      {"non-special:opaque  ?hi", nullptr, "non-special:opaque %20?hi"},
      {"filea:=/ ?", nullptr, "filea:=/%20?"},
      {"p://viewvvi/e^Z", nullptr, "p://viewvvi/e%5EZ"},
      {"http://h/^", nullptr, "http://h/%5E"},
      {"pix/submit.gif", "file://VVVVV9=/u:d-\xBC", "file://vvvvv9=/pix/submit.gif"},
      {"%//d:", "file:///C:x", "file:///%//d:"},
      {"ht#x", "mailto:xt", nullptr},
      {"\x08\x00", "sc:/h\xF8?\x00", "sc:/h%EF%BF%BD?"},
      {"#link", "https://example.ork?##link", "https://example.ork/?#link"},
      {"http://exampz/foo/.&/../..", nullptr, "http://exampz/"},
      {"htt://h/pexample.com/foo/.7/../..m/foo/../../..=ton", nullptr, "htt://h/pexample.com/foo/..=ton"},
      {"..", "fC:/", "fc:/"},
      {"\x1F..", "\te:///C\xCD\xD0", "e:///"},
      {"hupatmple.c..p......h4vp:/..", nullptr, "hupatmple.c..p......h4vp:/"},
      // The base's ".." leaves one empty segment, and its empty query is kept.
      {"", "nopununpec:/..?", "nopununpec:/?"},
      {"http:0.xN--zH-", nullptr, nullptr},             // decodes to ASCII only
      {"http://10.xN---pksokxpat", nullptr, nullptr},   // Punycode starting with a delimiter
      {"http://\xE0\xA3\x8D/", nullptr, nullptr},       // U+08CD, a combining mark, first
      {"http:4\xEF\xB4\x8E" "5:90/", nullptr, nullptr},  // right to left, a digit first
      {"http:/o10\xDF\x97.example", nullptr, nullptr},   // U+07D7 in a left-to-right label
  };
  for (const auto& c : cases) {
    const auto url = c.base ? qv::parse_url(c.input, std::string_view(c.base)) : qv::parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
  // The origin of a blob URL comes from the URL in its path, which fails here: a Syriac
  // letter in a left-to-right label, and a host ending in the "%20" of the opaque path.
  EXPECT_EQ(qv::parse_url("blob:https://x\xDC\xAF/p")->origin(), "null");
  EXPECT_EQ(qv::parse_url("blob:http://a.b- #x")->href(), "blob:http://a.b-%20#x");
  EXPECT_EQ(qv::parse_url("blob:http://a.b- #x")->origin(), "null");
}

TEST(Url, HostKinds) {
  const std::pair<const char*, qv::HostKind> cases[] = {
      {"https://a.example/", qv::HostKind::domain}, {"https://10.1/", qv::HostKind::ipv4},
      {"https://[::]/", qv::HostKind::ipv6},        {"quorvane://open/", qv::HostKind::opaque},
      {"file:///etc/hosts", qv::HostKind::empty},   {"file://localhost/x", qv::HostKind::empty},
  };
  for (const auto& [input, kind] : cases) {
    const auto url = qv::parse_url(input);
    ASSERT_TRUE(url && url->record.host) << input;
    EXPECT_EQ(url->record.host->kind, kind) << input;
  }
  EXPECT_FALSE(qv::parse_url("mailto:x@y")->record.host);
}

TEST(Url, RelativeToBase) {
  const auto base = qv::parse_url("https://app.example/a/b?q#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(qv::parse_url("../c", &*base)->href(), "https://app.example/c");
  EXPECT_EQ(qv::parse_url("?x", &*base)->href(), "https://app.example/a/b?x");
  EXPECT_EQ(qv::parse_url("//other.example", &*base)->href(), "https://other.example/");
  EXPECT_EQ(qv::parse_url("quorvane://open", &*base)->href(), "quorvane://open");
  EXPECT_EQ(qv::parse_url("c", "https://app.example/a/b")->href(), "https://app.example/a/c");
  // A base text that is not a URL fails the parse, even for an absolute input.
  EXPECT_FALSE(qv::parse_url("https://ok.example/", std::string_view("not a url")));
}

TEST(Url, SerializeAndDefaultPorts) {
  const auto url = qv::parse_url("https://u:p@h:8443/p?q#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(qv::url_serialize(*url), "https://u:p@h:8443/p?q#frag");
  EXPECT_EQ(qv::url_serialize(*url, true), "https://u:p@h:8443/p?q");
  EXPECT_EQ(qv::default_port("https"), 443);
  EXPECT_EQ(qv::default_port("http"), 80);
  EXPECT_EQ(qv::default_port("wss"), 443);
  EXPECT_EQ(qv::default_port("ftp"), 21);
  EXPECT_EQ(qv::default_port("file"), std::nullopt);
  EXPECT_EQ(qv::default_port("quorvane"), std::nullopt);
}

}  // namespace
