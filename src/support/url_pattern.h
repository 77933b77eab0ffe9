#pragma once
// URL patterns built from constructor strings such as "https://app.example.com" or
// "https://*.example.com/docs/*": every URL component is a run of literal text and "*"
// wildcards (a "*" stands for any run of characters, the empty run included).
//
// A search or hash part that is missing or empty becomes "*", and so does a pathname that is
// missing, empty or exactly "/", so an origin text admits every path, query and fragment of
// that origin. An unspecified username or password is "*"; a pattern with a host but no port
// matches only the default port. Named groups, regular-expression groups, "{...}" groups and
// the "?" / "+" modifiers are not supported: such a text does not compile.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/url.h"

namespace qv {

// The eight components of a URL in the form a pattern compares them: the scheme without ":",
// the host as serialised, the port text (empty for the scheme's default), the path as
// serialised, the query without "?" and the fragment without "#".
struct UrlComponents {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
};

UrlComponents url_components(const Url& url);

class UrlPattern {
 public:
  enum Part { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, PartCount };

  // One piece of a component: literal text, or a wildcard when `wildcard` is set.
  struct Piece {
    bool wildcard = false;
    std::string text;
    bool operator==(const Piece&) const = default;
  };

  // Compiles a constructor string; fails with a text naming the fault.
  static Result<UrlPattern> compile(std::string_view constructor);

  // The constructor string as given.
  const std::string& text() const { return text_; }

  // The component as compiled, written back with "*" for each wildcard.
  std::string component(Part part) const;

  bool matches(const UrlComponents& url) const;
  // Parses `url` first; a text that is not a URL matches nothing.
  bool matches(std::string_view url) const;

 private:
  std::string text_;
  std::array<std::vector<Piece>, PartCount> parts_;
};

// Matches `subject` against `pattern` where "*" stands for any run of characters and every
// other character stands for itself.
bool wildcard_match(std::string_view pattern, std::string_view subject);

}  // namespace qv
