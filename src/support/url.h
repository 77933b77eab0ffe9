#pragma once
// URLs as web browsers read them: the basic URL parser, the serializer and the values the
// JavaScript URL API gives for each part (href, protocol, host, origin, ...).
//
//   auto url = qv::parse_url("HTTPS://Example.com:443/a/../b?x=1");
//   url->href();    // "https://example.com/b?x=1"
//   url->origin();  // "https://example.com"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct UrlHost {
  HostKind kind = HostKind::empty;
  // The host as it is written back: a lower-case ASCII domain, dotted IPv4, bracketed
  // compressed IPv6 ("[::1]"), a percent-encoded opaque host, or "" for the empty host.
  // Only special schemes have domains; the host of any other scheme (e.g. "Open" in
  // "quorvane://Open/x") is opaque and keeps its case.
  std::string text;
  bool operator==(const UrlHost&) const = default;
};

// The URL record: the parts as the parser leaves them.
struct UrlRecord {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;       // never the scheme's default port
  std::vector<std::string> path;           // segments, when the path is a list
  std::optional<std::string> opaque_path;  // set instead, e.g. "x@y" for "mailto:x@y"
  std::optional<std::string> query;        // without '?'
  std::optional<std::string> fragment;     // without '#'
  bool operator==(const UrlRecord&) const = default;
};

struct Url {
  UrlRecord record;

  bool is_special() const;  // http, https, ws, wss, ftp, file
  bool has_opaque_path() const { return record.opaque_path.has_value(); }

  // The values of the URL API's getters, e.g. for "https://u:p@Example.com:8080/a?q#f":
  std::string href() const;      // "https://u:p@example.com:8080/a?q#f"
  std::string protocol() const;  // "https:"
  std::string username() const;  // "u"
  std::string password() const;  // "p"
  std::string host() const;      // "example.com:8080"
  std::string hostname() const;  // "example.com"
  std::string port() const;      // "8080"
  std::string pathname() const;  // "/a"
  std::string search() const;    // "?q"   ("" when the query is absent or empty)
  std::string hash() const;      // "#f"   ("" when the fragment is absent or empty)
  std::string origin() const;    // "https://example.com:8080", "null" when opaque

  bool operator==(const Url&) const = default;
};

// Parses `input` (UTF-8), relative to `base` when given. Returns nothing when the text is not
// a URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
// The same with a base given as text; fails when the base itself does not parse.
std::optional<Url> parse_url(std::string_view input, std::string_view base);

std::string url_serialize(const Url& url, bool exclude_fragment = false);

bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; nothing for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace qv
