// The URL-pattern compiler and matcher. The bytes are a constructor string, then (after the
// first line feed) a URL. Compiling and matching never crash; wildcard_match agrees with a
// plain backtracking matcher; and a pattern written from a URL's own components, every
// character escaped, matches that URL.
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

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  std::vector<std::string> out;
  const char* patterns[] = {"https://app.example.com", "https://*.example.com/docs/*",
                            "http://localhost:*/*", "quorvane://open/*?x=*#*", "*://*/*",
                            "https://[::1]:8443/a\\*b", "mailto:*@example.com"};
  for (const auto& url : wpt_url_seeds())
    for (const char* p : patterns)
      if (url.find('\xFF') == std::string::npos && url.find('\n') == std::string::npos)
        out.push_back(std::string(p) + "\n" + url);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = bytes.find('\n');
  const std::string_view constructor = bytes.substr(0, newline);
  const std::string_view subject =
      newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);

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
  return 0;
}
