/*
 * Compiles URL-pattern constructor strings into eight per-component lists of literal and wildcard
 * pieces, and matches URLs against them. compile tokenizes the text, resolving backslash escapes
 * and rejecting group syntax. It then splits the tokens into components at unescaped separators,
 * turns missing or defaulted parts into wildcards, and runs each literal piece through parse_url
 * so it matches how a parsed URL is serialised. matches breaks a URL into components with
 * url_components and requires all eight to match. match_pieces anchors the literal head and tail,
 * then finds each middle literal leftmost; wildcard_match reuses it with no escapes.
 */
#include "support/url_pattern.h"

#include <charconv>
#include <optional>

namespace qv {
namespace {

// One character of a constructor string after escapes are resolved.
struct Tok {
  char c = 0;
  // Escaped tokens never count as separators, because is() rejects them.
  bool escaped = false;
  // Set only for an unescaped "*"; an escaped "*" is a literal character.
  bool star = false;
  // True only for an unescaped, non-wildcard token equal to `want`, so "\/" or "\?" stays literal
  // text inside a component.
  bool is(char want) const { return !escaped && !star && c == want; }
};

using Toks = std::vector<Tok>;
using Pieces = std::vector<UrlPattern::Piece>;

// ASCII letters, "_", "$" and any byte from 0x80 up, so ":id" is refused as a named group while
// ":8080" or "://" passes.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

Result<Toks> tokenize(std::string_view text) {
  Toks out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return make_error("a \"\\\" ends the pattern");
      // The escaped character is kept as is, even "*" or "(", and the loop skips past it.
      out.push_back({text[++i], true, false});
      continue;
    }
    switch (c) {
      case '*':
        out.push_back({c, false, true});
        continue;
      case '(': case ')':
        return make_error("regular-expression groups are not supported");
      case '{': case '}':
        return make_error("\"{\" groups are not supported");
      case '+':
        return make_error("the \"+\" modifier is not supported");
      case ':':
        if (i + 1 < text.size() && is_name_start(static_cast<unsigned char>(text[i + 1])))
          return make_error("named groups are not supported");
        break;
      case '?':
        // Only a "?" right after a wildcard is a modifier; elsewhere it stays a token and later
        // splits off the search or is refused.
        if (!out.empty() && out.back().star) return make_error("the \"?\" modifier is not supported");
        break;
      default:
        break;
    }
    out.push_back({c, false, false});
  }
  return out;
}

// The eight component texts as the constructor string gives them; nothing = not specified.
struct Split {
  // Indexed by UrlPattern::Part; nullopt means not given, while an empty Toks means given empty,
  // which wildcard_when treats differently.
  std::optional<Toks> part[UrlPattern::PartCount];
};

// Returns the first index in [from, to) holding any unescaped stop character, or `to` when there
// is none, so callers test against `to`.
size_t find_tok(const Toks& t, size_t from, size_t to, std::string_view stops) {
  for (size_t i = from; i < to; ++i)
    for (char s : stops)
      if (t[i].is(s)) return i;
  return to;
}

Toks slice(const Toks& t, size_t from, size_t to) { return Toks(t.begin() + from, t.begin() + to); }

// Runs of stars collapse into one wildcard and runs of literals join, so "a**b" gives [a, *, b].
// Pieces alternate in kind, and every literal piece is non-empty.
Pieces to_pieces(const Toks& t) {
  Pieces out;
  for (const Tok& k : t) {
    if (k.star) {
      if (out.empty() || !out.back().wildcard) out.push_back({true, {}});
      continue;
    }
    if (out.empty() || out.back().wildcard) out.push_back({false, {}});
    out.back().text += k.c;
  }
  return out;
}

bool match_pieces(const Pieces& pieces, std::string_view s) {
  // No pieces matches only the empty string.
  if (pieces.empty()) return s.empty();
  // Literal head and tail are fixed; the literals between wildcards are found leftmost.
  size_t first = 0, last = pieces.size();
  if (!pieces.front().wildcard) {
    const std::string& head = pieces.front().text;
    if (s.substr(0, head.size()) != head) return false;
    s.remove_prefix(head.size());
    first = 1;
  }
  // Example: [ab, *, c, *, d] against "abxcyd": the head leaves "xcyd", the tail leaves "xcy", and
  // "c" is then found at 1, leaving "y" for the last wildcard.
  if (first < last && !pieces[last - 1].wildcard) {
    const std::string& tail = pieces[last - 1].text;
    if (s.size() < tail.size() || s.substr(s.size() - tail.size()) != tail) return false;
    s.remove_suffix(tail.size());
    --last;
  }
  // Reached for a single literal or head plus tail with nothing between; the text must be used up
  // exactly.
  if (first == last) return s.empty();
  for (size_t i = first; i < last; ++i) {
    if (pieces[i].wildcard) continue;
    // Taking the leftmost match leaves the most text for the later literals, so no backtracking is
    // needed.
    size_t at = s.find(pieces[i].text);
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + pieces[i].text.size());
  }
  return true;  // the span holds at least one wildcard, which takes what is left
}

// Literal text is written as it is held, without restoring escapes.
std::string join_pieces(const Pieces& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.wildcard ? "*" : p.text;
  return out;
}

// Percent-encodes the characters of `ends` (which only reach a literal escaped) that would end
// the component being canonicalised in the URL parser, so that it keeps them inside.
std::string protect(std::string_view s, std::string_view ends) {
  std::string out;
  for (char c : s) {
    if (ends.find(c) != std::string_view::npos) {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[(static_cast<unsigned char>(c) >> 4) & 15];
      out += hex[c & 15];
    } else out += c;
  }
  return out;
}

// Encodes control bytes and bytes from 0x7f up, so a newline becomes "%0A"; used only for paths
// without an authority.
std::string encode_c0(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Drops the leading "?" or "#" of a search or hash serialisation; an empty text stays empty.
std::string strip_first(std::string s) { return s.empty() ? s : s.substr(1); }

// Canonicalises the literal pieces of one component the way the URL parser would write them.
Result<Pieces> canonicalise(UrlPattern::Part part, Pieces pieces, bool special, bool opaque,
                            std::string_view protocol) {
  // Special schemes are parsed under an https base so that the parser applies its special-scheme
  // rules.
  const std::string base = special ? "https://d.invalid" : "x-pattern://d.invalid";
  // Only a component that is one literal gets the full hostname and port handling, because a
  // fragment of a host cannot be parsed alone.
  const bool whole_literal = pieces.size() == 1 && !pieces[0].wildcard;
  for (auto& p : pieces) {
    if (p.wildcard) continue;
    std::optional<Url> url;
    switch (part) {
      case UrlPattern::Protocol: {
        p.text = lower_ascii(p.text);
        for (char c : p.text)
          if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                c == '.'))
            return make_error("invalid protocol \"" + p.text + "\"");
        continue;
      }
      case UrlPattern::Username:
      case UrlPattern::Password: {
        bool user = part == UrlPattern::Username;
        std::string t = protect(p.text, "?#:@/");
        // The username is placed alone and the password behind "u:", so the parser puts each into
        // the right field and returns its encoded form.
        url = parse_url(base.substr(0, base.find("//") + 2) + (user ? t : "u:" + t) +
                        "@d.invalid/");
        if (!url) return make_error("invalid user information \"" + p.text + "\"");
        p.text = user ? url->username() : url->password();
        continue;
      }
      case UrlPattern::Hostname: {
        if (whole_literal) {
          url = parse_url(base.substr(0, base.find("//") + 2) + p.text + "/");
          if (!url) return make_error("invalid hostname \"" + p.text + "\"");
          p.text = url->hostname();
          continue;
        }
        // A partial host piece is checked against these characters and lowercased instead of being
        // parsed.
        for (char c : std::string_view(" #/:<>?@[\\]^|%"))
          if (p.text.find(c) != std::string::npos)
            return make_error("invalid hostname \"" + p.text + "\"");
        p.text = lower_ascii(p.text);
        continue;
      }
      case UrlPattern::Port: {
        for (char c : p.text)
          if (c < '0' || c > '9') return make_error("invalid port \"" + p.text + "\"");
        if (whole_literal) {
          unsigned value = 0;
          auto [end, ec] = std::from_chars(p.text.data(), p.text.data() + p.text.size(), value);
          if (ec != std::errc() || value > 65535) return make_error("invalid port \"" + p.text + "\"");
          auto def = default_port(protocol);
          // A port equal to the protocol's default becomes empty and is dropped below, matching a
          // URL's empty default-port text; "0080" becomes "80".
          p.text = def && *def == value ? "" : std::to_string(value);
        }
        continue;
      }
      case UrlPattern::Pathname: {
        if (opaque) {
          p.text = encode_c0(p.text);
          continue;
        }
        // Safe to index because literal pieces are never empty.
        bool leading = p.text[0] == '/';
        url = parse_url(base + (leading ? "" : "/-") + protect(p.text, "?#"));
        // A piece after a wildcard is parsed behind a "/-" stand-in; ".." segments in it can
        // remove the stand-in ("../x"), and such a piece is not text a parsed path can hold.
        if (!url || (!leading && !url->pathname().starts_with("/-")))
          return make_error("invalid pathname \"" + p.text + "\"");
        p.text = url->pathname();
        if (!leading) p.text = p.text.substr(2);
        continue;
      }
      case UrlPattern::Search:
        // A "?" inside the query is the query's own text; only "#" ends it.
        url = parse_url(base + "/?" + protect(p.text, "#"));
        if (!url) return make_error("invalid search \"" + p.text + "\"");
        p.text = strip_first(url->search());
        continue;
      case UrlPattern::Hash:
        // Nothing ends a fragment, so the hash piece is parsed without protection.
        url = parse_url(base + "/#" + p.text);
        if (!url) return make_error("invalid hash \"" + p.text + "\"");
        p.text = strip_first(url->hash());
        continue;
      case UrlPattern::PartCount:
        break;
    }
  }
  // A canonical form may come out empty (a default port); keep the piece list minimal.
  Pieces out;
  for (auto& p : pieces)
    if (p.wildcard || !p.text.empty()) out.push_back(std::move(p));
  return out;
}

// The protocol counts as special if it could match any of these schemes; "http*" matches "http".
bool any_special(const Pieces& protocol) {
  for (const char* s : {"http", "https", "ws", "wss", "ftp", "file"})
    if (match_pieces(protocol, s)) return true;
  return false;
}

bool has_unescaped(const Toks& t, char c) {
  for (const Tok& k : t)
    if (k.is(c)) return true;
  return false;
}

}  // namespace

UrlComponents url_components(const Url& url) {
  std::string protocol = url.protocol();
  // Drops the ":" so that the protocol compares with a pattern protocol, which is cut before its
  // colon.
  if (!protocol.empty() && protocol.back() == ':') protocol.pop_back();
  return {std::move(protocol), url.username(), url.password(), url.hostname(), url.port(),
          url.pathname(), strip_first(url.search()), strip_first(url.hash())};
}

Result<UrlPattern> UrlPattern::compile(std::string_view constructor) {
  auto toks = tokenize(constructor);
  if (!toks) return make_error(toks.error());
  const Toks& t = *toks;
  const size_t n = t.size();

  Split sp;
  // The first unescaped ":" ends the protocol; an escaped one stays in the protocol and fails the
  // scheme character check.
  size_t colon = find_tok(t, 0, n, ":");
  if (colon == n) return make_error("a URL pattern needs a protocol");
  if (colon == 0) return make_error("the protocol is empty");
  sp.part[Protocol] = slice(t, 0, colon);
  Pieces protocol = to_pieces(*sp.part[Protocol]);
  for (auto& p : protocol)
    if (!p.wildcard) p.text = lower_ascii(p.text);
  const bool special = any_special(protocol);

  size_t pos = colon + 1;
  bool authority = false;
  // A "//" starts an authority, and special schemes get one without it, so "https:h" has the host
  // "h".
  if (pos + 1 < n && t[pos].is('/') && t[pos + 1].is('/')) {
    authority = true;
    pos += 2;
  } else if (special) {
    authority = true;
  }

  if (authority) {
    // The authority runs to the first "/", "?" or "#" outside an IPv6 literal.
    size_t end = pos;
    int brackets = 0;
    // Counts brackets so that separators inside an IPv6 literal do not end the authority.
    for (; end < n; ++end) {
      if (t[end].is('[')) ++brackets;
      else if (t[end].is(']')) --brackets;
      else if (brackets == 0 && (t[end].is('/') || t[end].is('?') || t[end].is('#'))) break;
    }
    size_t host_from = pos;
    size_t at = find_tok(t, pos, end, "@");
    // Example: "u:p@h:1" gives username "u", password "p", host "h" and port "1".
    if (at != end) {
      size_t sep = find_tok(t, pos, at, ":");
      sp.part[Username] = slice(t, pos, sep);
      if (sep != at) sp.part[Password] = slice(t, sep + 1, at);
      host_from = at + 1;
    }
    size_t port_sep = end;
    brackets = 0;
    for (size_t i = host_from; i < end; ++i) {
      if (t[i].is('[')) ++brackets;
      else if (t[i].is(']')) --brackets;
      else if (brackets == 0 && t[i].is(':')) {
        port_sep = i;
        break;
      }
    }
    sp.part[Hostname] = slice(t, host_from, port_sep);
    if (port_sep != end) sp.part[Port] = slice(t, port_sep + 1, end);
    pos = end;
    // A pathname is taken only when a "/" follows the authority; otherwise it stays unset and
    // becomes a wildcard.
    if (pos < n && t[pos].is('/')) {
      size_t stop = find_tok(t, pos, n, "?#");
      sp.part[Pathname] = slice(t, pos, stop);
      pos = stop;
    }
  } else {
    size_t stop = find_tok(t, pos, n, "?#");
    sp.part[Pathname] = slice(t, pos, stop);
    // Without an authority the hostname is given empty, so it matches only URLs with an empty
    // host.
    sp.part[Hostname] = Toks{};
    pos = stop;
  }
  if (pos < n && t[pos].is('?')) {
    size_t stop = find_tok(t, pos + 1, n, "#");
    sp.part[Search] = slice(t, pos + 1, stop);
    pos = stop;
  }
  if (pos < n && t[pos].is('#')) {
    sp.part[Hash] = slice(t, pos + 1, n);
    pos = n;
  }
  if (sp.part[Hostname] && !sp.part[Port]) sp.part[Port] = Toks{};

  // Separators left inside a component are syntax this matcher does not have (a ":" inside
  // an IPv6 literal aside).
  for (int i = 0; i < PartCount; ++i) {
    if (!sp.part[i]) continue;
    const Toks& p = *sp.part[i];
    bool ipv6 = i == Hostname && !p.empty() && p.front().is('[');
    if ((has_unescaped(p, ':') && !ipv6) || has_unescaped(p, '?'))
      return make_error("unsupported syntax in the pattern \"" + std::string(constructor) + "\"");
  }

  // Missing parts are wildcards; an empty search or hash, and a pathname that is empty or
  // only "/", are wildcards too.
  auto is_slash = [](const Toks& p) { return p.size() == 1 && p[0].is('/'); };
  auto wildcard_when = [&](std::optional<Toks>& p, bool empty_too, bool slash_too) {
    if (!p || (empty_too && p->empty()) || (slash_too && is_slash(*p)))
      p = Toks{Tok{'*', false, true}};
  };
  // An empty username or password given in the pattern stays empty and matches only empty
  // userinfo.
  wildcard_when(sp.part[Username], false, false);
  wildcard_when(sp.part[Password], false, false);
  wildcard_when(sp.part[Pathname], true, true);
  wildcard_when(sp.part[Search], true, false);
  wildcard_when(sp.part[Hash], true, false);

  UrlPattern out;
  out.text_ = std::string(constructor);
  // Passed to canonicalise for the default-port lookup.
  const std::string protocol_text = join_pieces(protocol);
  for (int i = 0; i < PartCount; ++i) {
    auto part = static_cast<Part>(i);
    // A pattern without an authority has an opaque path, which gets only control-byte encoding.
    auto pieces = canonicalise(part, to_pieces(*sp.part[i]), special, !authority, protocol_text);
    if (!pieces) return make_error(pieces.error());
    out.parts_[i] = std::move(*pieces);
  }
  return out;
}

std::string UrlPattern::component(Part part) const { return join_pieces(parts_[part]); }

bool UrlPattern::matches(const UrlComponents& u) const {
  const std::string* values[PartCount] = {&u.protocol, &u.username, &u.password, &u.hostname,
                                          &u.port,     &u.pathname, &u.search,   &u.hash};
  // Every one of the eight components must match its pieces.
  for (int i = 0; i < PartCount; ++i)
    if (!match_pieces(parts_[i], *values[i])) return false;
  return true;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = parse_url(url);
  // A text that fails to parse matches nothing.
  return parsed && matches(url_components(*parsed));
}

bool wildcard_match(std::string_view pattern, std::string_view subject) {
  Toks t;
  // Each "*" is a wildcard and there are no escapes, so "*.txt" matches "a.txt".
  for (char c : pattern) t.push_back({c, false, c == '*'});
  return match_pieces(to_pieces(t), subject);
}

}  // namespace qv
