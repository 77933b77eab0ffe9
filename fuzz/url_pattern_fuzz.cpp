// The URL-pattern compiler and matcher. The bytes are a constructor string, then (after the
// first line feed) a URL, then (after the second line feed, when there is one) another URL.
// Compiling and matching never crash; wildcard_match agrees with a plain backtracking matcher;
// a pattern written from a URL's own components, every character escaped, matches that URL
// and refuses every URL that differs from it in scheme, user name, password, host or port
// (and in path, query or fragment where the URL has one of its own); and the URL's origin
// text, as a pattern, admits exactly the URLs of that origin, whatever their path.
#include "fuzz.h"
#include "support/url_pattern.h"

namespace {

// '*' is any run; everything else stands for itself. Exponential at worst, so only short
// texts come here.
bool reference_match(std::string_view pattern, std::string_view subject) {
  if (pattern.empty()) return subject.empty();
  if (pattern[0] == '*') {
    for (std::size_t skip = 0; skip <= subject.size(); ++skip)
      if (reference_match(pattern.substr(1), subject.substr(skip))) return true;
    return false;
  }
  return !subject.empty() && subject[0] == pattern[0] &&
         reference_match(pattern.substr(1), subject.substr(1));
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The constructor string that spells out every component of `url` literally.
std::string literal_pattern(const qv::Url& url) {
  const qv::UrlComponents c = qv::url_components(url);
  std::string out = escaped(c.protocol) + ":";
  if (url.record.host) {
    out += "//" + escaped(c.username) + ":" + escaped(c.password) + "@" + escaped(c.hostname);
    if (!c.port.empty()) out += ":" + c.port;
  }
  // After a host the path's first "/" stays unescaped: it is what ends the authority.
  std::string_view path = c.pathname;
  if (url.record.host && path.starts_with('/')) {
    out += "/";
    path.remove_prefix(1);
  }
  out += escaped(path) + "?" + escaped(c.search) + "#" + escaped(c.hash);
  return out;
}

// Copies of `c` that differ from it in scheme, host or port alone.
std::vector<qv::UrlComponents> neighbours(const qv::UrlComponents& c) {
  std::vector<qv::UrlComponents> out;
  auto v = c;
  v.protocol += "s";
  out.push_back(v);
  v = c;
  v.protocol = c.protocol == "https" ? "http" : "https";
  out.push_back(v);
  v = c;
  v.hostname = "x" + c.hostname;
  out.push_back(v);
  v = c;
  v.hostname += ".x";
  out.push_back(v);
  v = c;
  v.hostname = c.hostname.empty() ? "a" : "";
  out.push_back(v);
  for (const char* port : {"", "1", "8443", "65535"}) {
    if (c.port == port) continue;
    v = c;
    v.port = port;
    out.push_back(v);
  }
  v = c;
  v.port = c.port + "0";
  out.push_back(v);
  return out;
}

std::string describe(const qv::UrlComponents& c) {
  return qv::fuzz::quoted(c.protocol) + " " + qv::fuzz::quoted(c.username) + ":" + qv::fuzz::quoted(c.password) +
         "@" + qv::fuzz::quoted(c.hostname) + ":" + qv::fuzz::quoted(c.port) + " " + qv::fuzz::quoted(c.pathname) +
         "?" + qv::fuzz::quoted(c.search) + "#" + qv::fuzz::quoted(c.hash);
}

// Whether the URL's own literal pattern may match `other`: every component that the pattern
// spells out must be the same; an empty query or fragment, and a path that is empty or "/",
// stand for any.
bool literal_admits(const qv::UrlComponents& own, const qv::UrlComponents& other) {
  if (own.protocol != other.protocol || own.username != other.username || own.password != other.password ||
      own.hostname != other.hostname || own.port != other.port)
    return false;
  if (!(own.pathname.empty() || own.pathname == "/") && own.pathname != other.pathname) return false;
  if (!own.search.empty() && own.search != other.search) return false;
  if (!own.hash.empty() && own.hash != other.hash) return false;
  return true;
}

bool same_origin(const qv::UrlComponents& a, const qv::UrlComponents& b) {
  return a.protocol == b.protocol && a.hostname == b.hostname && a.port == b.port;
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  std::vector<std::string> out;
  const char* patterns[] = {"https://app.example.com", "https://*.example.com/docs/*",
                            "http://localhost:*/*", "quorvane://open/*?x=*#*", "*://*/*",
                            "https://[::1]:8443/a\\*b", "mailto:*@example.com"};
  const char* others[] = {"https://app.example.com/", "https://app.example.com:8443/",
                          "http://app.example.com/", "https://app.example.com.evil.example/",
                          "https://evil.example/app.example.com"};
  std::vector<std::string> urls;
  for (const auto& url : wpt_url_seeds())
    if (url.find('\xFF') == std::string::npos && url.find('\n') == std::string::npos) urls.push_back(url);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    for (const char* p : patterns) out.push_back(std::string(p) + "\n" + urls[i]);
    // Another URL of the list, and one of the near misses of an origin.
    out.push_back("*\n" + urls[i] + "\n" + urls[(i * 7 + 1) % urls.size()]);
    out.push_back("*\n" + urls[i] + "\n" + others[i % std::size(others)]);
  }
  for (const char* a : others)
    for (const char* b : others) out.push_back(std::string("*\n") + a + "\n" + b);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = bytes.find('\n');
  const std::string_view constructor = bytes.substr(0, newline);
  std::string_view subject = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
  std::optional<std::string_view> other_text;
  if (const std::size_t second = subject.find('\n'); second != std::string_view::npos) {
    other_text = subject.substr(second + 1);
    subject = subject.substr(0, second);
  }

  if (const auto pattern = qv::UrlPattern::compile(constructor); pattern.ok()) {
    for (int part = 0; part < qv::UrlPattern::PartCount; ++part)
      (void)pattern.value().component(static_cast<qv::UrlPattern::Part>(part));
    (void)pattern.value().matches(subject);
  }

  if (constructor.size() <= 12 && subject.size() <= 24 &&
      qv::wildcard_match(constructor, subject) != reference_match(constructor, subject))
    qv::fuzz::fail("wildcard_match is wrong",
                   qv::fuzz::quoted(constructor) + " against " + qv::fuzz::quoted(subject));

  const auto url = qv::parse_url(subject);
  if (!url) return 0;
  const std::string literal = literal_pattern(*url);
  const auto own = qv::UrlPattern::compile(literal);
  if (!own.ok())
    qv::fuzz::fail("a URL's own pattern does not compile",
                   qv::fuzz::quoted(literal) + ": " + own.error());
  if (!own.value().matches(qv::url_components(*url)))
    qv::fuzz::fail("a URL's own pattern does not match it",
                   qv::fuzz::quoted(literal) + " against " + qv::fuzz::quoted(url->href()));

  const qv::UrlComponents mine = qv::url_components(*url);
  std::vector<qv::UrlComponents> others = neighbours(mine);
  if (other_text)
    if (const auto other = qv::parse_url(*other_text)) others.push_back(qv::url_components(*other));
  for (const auto& other : others)
    if (own.value().matches(other) && !literal_admits(mine, other))
      qv::fuzz::fail("a URL's own pattern matches another URL",
                     qv::fuzz::quoted(literal) + " against " + describe(other));

  // The origin as a pattern: an origin text with pattern syntax in its host is a pattern of its
  // own and is left out: hosts may hold "*", "(" and the like, and in an IPv6 host a ":"
  // before a letter (as in "[::d900:2]") opens a named group.
  const std::string origin = url->origin();
  if (origin == "null" || origin.find_first_of("*(){}+\\?#") != std::string::npos) return 0;
  for (std::size_t colon = origin.find(':', origin.find("://") + 3); colon != std::string::npos && colon + 1 < origin.size();
       colon = origin.find(':', colon + 1)) {
    const char next = origin[colon + 1];
    if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' || next == '$') return 0;
  }
  const auto origin_url = qv::parse_url(origin);
  if (!origin_url) qv::fuzz::fail("an origin that is not a URL", qv::fuzz::quoted(origin));
  const auto origin_pattern = qv::UrlPattern::compile(origin);
  if (!origin_pattern.ok())
    qv::fuzz::fail("an origin does not compile as a pattern", qv::fuzz::quoted(origin) + ": " + origin_pattern.error());
  const qv::UrlComponents home = qv::url_components(*origin_url);
  others.push_back(mine);
  for (const auto& other : others)
    if (origin_pattern.value().matches(other) != same_origin(home, other))
      qv::fuzz::fail(same_origin(home, other) ? "an origin pattern refuses its own origin"
                                              : "an origin pattern admits another origin",
                     qv::fuzz::quoted(origin) + " against " + describe(other));
  return 0;
}
