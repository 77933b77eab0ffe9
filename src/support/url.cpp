// The basic URL parser (a state machine over the input's bytes), the serializer and the
// URL API getters. Only ASCII bytes steer the state machine; every byte of a non-ASCII code
// point is percent-encoded where it lands, so the input can be walked byte by byte.
#include "support/url.h"

#include <array>
#include <cstddef>

#include "support/url_host.h"

namespace qv {
namespace {

using url_detail::append_encoded;
using url_detail::utf8_step;
using url_detail::EncodeSet;

// at() returns this for any position outside the input, including -1 after a restart. It matches
// no ASCII test, so each state treats it as the end of input.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
// Only ASCII letters change; bytes of 0x80 and above pass through as they are.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An ASCII case-insensitive comparison, used for the percent-encoded dot spellings so that "%2E"
// counts as well as "%2e".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// Strips leading and trailing C0 controls and spaces, removes tabs and newlines, and replaces
// ill-formed UTF-8 with U+FFFD, as a browser would see the text.
std::string clean_input(std::string_view in) {
  // Bytes at or below 0x20 are the C0 controls and space. Both ends are trimmed before the inner
  // pass, so a tab at either edge goes here and not below.
  std::size_t begin = 0, end = in.size();
  while (begin < end && static_cast<unsigned char>(in[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(in[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  std::size_t run = begin;  // start of the bytes not yet copied
  for (std::size_t i = begin; i < end;) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80) {
      // One U+FFFD for each ill-formed piece, as the Encoding Standard's UTF-8 decoder gives.
      const auto step = utf8_step(in.substr(0, end), i);
      // Well-formed multi-byte sequences stay in the pending run and are copied later as they are.
      // Only an invalid piece flushes the run and is replaced.
      if (!step.valid) {
        out.append(in.substr(run, i - run));
        out += "\xEF\xBF\xBD";
        run = i + step.length;
      }
      i += step.length;
    } else if (b == '\t' || b == '\n' || b == '\r') {
      // Tab, LF and CR inside the text are dropped: the run so far is flushed and a new run starts
      // after the byte, so "ht\ntp:" becomes "http:".
      out.append(in.substr(run, i - run));
      run = ++i;
    } else {
      ++i;
    }
  }
  // Flushes the last run. When nothing was dropped or replaced, this one append is the whole
  // trimmed input.
  out.append(in.substr(run, end - run));
  return out;
}

// "c:" or "c|" (any ASCII letter); the normalized form allows only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when it is the whole string or is followed by a path, query or
// fragment delimiter: "c:/x" qualifies, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count too: "%2e" and "%2E" are single-dot segments, and ".%2E" is a double
// dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Removes the last path segment. A file URL whose only segment is a normalized drive letter keeps
// it, so ".." cannot climb above "c:".
void shorten_path(UrlRecord& url) {
  auto& path = url.path;
  if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
    return;
  if (!path.empty()) path.pop_back();
}

// Each iteration of run() handles one byte in the current state. A state that wants the next state
// to see the same byte decrements pointer_ first.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Holds the cleaned input, the optional base and the record being built. run() moves url_ out at
// the end, so one Parser yields one result.
class Parser {
 public:
  // The input is cleaned once here, so every position below indexes the cleaned text and not the
  // caller's.
  Parser(std::string_view input, const Url* base) : in_(clean_input(input)), base_(base) {}

  std::optional<Url> run();

 private:
  // The index is signed, so -1 after a restart and positions past the end both read as kEof
  // without wrapping.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && i < size()) ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
                                  : kEof;
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  // The input after the current code point.
  std::string_view remaining() const {
    const std::size_t from = static_cast<std::size_t>(pointer_ + 1);
    return from < in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  // Unlike remaining(), this includes the current byte. The file states use it to test for a drive
  // letter starting at the current position.
  std::string_view from_pointer() const {
    const std::size_t from = static_cast<std::size_t>(pointer_);
    return from < in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  const UrlRecord& base() const { return base_->record; }
  bool special() const { return special_; }
  // Keeps special_ in step with the scheme. Every scheme change goes through here, so special()
  // never reads a value from an earlier scheme.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  bool take_host();
  // Starts the query on '?' or the fragment on '#'; false for any other code point.
  bool start_query_or_fragment(int c, State& state);
  // Used for relative references that keep the base's authority. The path is copied separately,
  // and only by the states that need it.
  void copy_authority_from_base() {
    url_.username = base().username;
    url_.password = base().password;
    url_.host = base().host;
    url_.port = base().port;
  }

  std::string in_;
  const Url* base_;
  UrlRecord url_;
  bool special_ = false;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
};

// Parses buffer_ as the host; false when it is not a valid host.
bool Parser::take_host() {
  // The second argument is true for non-special schemes. On failure buffer_ is left as it was, and
  // every caller then ends the parse with nullopt.
  auto host = url_detail::parse_host(buffer_, !special());
  if (!host) return false;
  url_.host = std::move(*host);
  buffer_.clear();
  return true;
}

bool Parser::start_query_or_fragment(int c, State& state) {
  if (c == '?') {
    // emplace makes the query or fragment present but empty, so "x?" keeps its '?' when serialized
    // even though nothing follows.
    url_.query.emplace();
    state = State::query;
  } else if (c == '#') {
    url_.fragment.emplace();
    state = State::fragment;
  } else {
    return false;
  }
  return true;
}

std::optional<Url> Parser::run() {
  State state = State::scheme_start;
  // State for the authority and host steps: whether an '@' was met, whether the host is inside
  // "[...]" (where ':' does not separate the port), and whether the userinfo ':' has been passed.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // pointer_ advances at the end of every iteration, and a state rewinds with --pointer_ to
  // reprocess a byte. The loop stops after an iteration sees kEof at pointer_ == size().
  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          // Scheme letters are lowered as they are collected, so "HTTP:" and "http:" give the same
          // scheme.
          buffer_.push_back(to_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          // --pointer_ together with the loop's ++ makes no_scheme see this same byte.
          --pointer_;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer_));
          // The buffer was moved into set_scheme; clear() gives it a known empty state whatever
          // the move left.
          buffer_.clear();
          if (url_.scheme == "file") {
            state = State::file;
          } else if (special() && base_ && base().scheme == url_.scheme) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            ++pointer_;
          } else {
            url_.opaque_path.emplace();
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer_.clear();
          state = State::no_scheme;
          // -1 plus the loop's ++ restarts the scan from byte 0, this time without a scheme.
          pointer_ = -1;
        }
        break;

      case State::no_scheme:
        // A scheme-less input fails without a base, and with an opaque-path base it fails unless
        // it is a fragment: "#x" against "mailto:a" gives "mailto:a#x".
        if (!base_ || (base_->has_opaque_path() && c != '#')) return std::nullopt;
        if (base_->has_opaque_path()) {
          set_scheme(base().scheme);
          url_.opaque_path = base().opaque_path;
          url_.query = base().query;
          url_.fragment.emplace();
          state = State::fragment;
        } else {
          // A file base sends the input to the file state, so drive letters and hosts are handled
          // as for file URLs.
          state = base().scheme != "file" ? State::relative : State::file;
          --pointer_;
        }
        break;

      case State::special_relative_or_authority:
        // Two slashes mean a new authority even though the scheme matches the base. ++pointer_
        // skips the second slash.
        if (c == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::relative;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::relative:
        // The scheme always comes from the base here; authority, path and query are copied only
        // when c is not a slash.
        set_scheme(base().scheme);
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path = base().path;
          url_.query = base().query;
          // On '?' or '#' the base path is kept and only the query or fragment changes. At kEof
          // the result is the base without its fragment. Any other byte starts a path relative to
          // the base: the query is dropped and the last segment removed.
          if (!start_query_or_fragment(c, state) && c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state = State::path;
            --pointer_;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --pointer_;
        }
        break;

      case State::special_authority_slashes:
        // Expects "//" after a special scheme but accepts missing or extra slashes. The next state
        // skips any run of '/' and '\\'.
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/'))
          ++pointer_;
        else
          --pointer_;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Each '@' after the first belongs to the userinfo. Putting its encoded form first keeps
          // it ahead of the text that followed it: in "a@b@h" the second '@' makes the buffer
          // "%40b".
          if (at_sign_seen) buffer_.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer_) {
            // Only the first ':' splits the username from the password; later colons go through
            // append_encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password : url_.username,
                           static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer_.empty()) return std::nullopt;  // credentials, no host
          // The authority bytes were collected only to find the userinfo. Rewinding by the buffer
          // length plus one makes the host state rescan them: in "u@h/", at '/' (index 3) buffer_
          // is "h", pointer_ drops to 1, and the loop's ++ lands on 'h'.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // A ':' inside brackets belongs to an IPv6 address; outside them it ends the host and
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) return std::nullopt;
          if (!take_host()) return std::nullopt;
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // The rewind leaves the delimiter for path_start. Only special schemes reject an empty
          // host here; for others the empty text goes to parse_host.
          --pointer_;
          if (special() && buffer_.empty()) return std::nullopt;
          if (!take_host()) return std::nullopt;
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            // Leading zeros are skipped before the length check, so "00080" is 80 and all zeros
            // give 0. At most five significant digits keep the sum well inside 32 bits before the
            // 65535 test.
            const std::size_t first = buffer_.find_first_not_of('0');
            std::uint32_t port = 0;
            if (first != std::string::npos) {
              if (buffer_.size() - first > 5) return std::nullopt;
              for (std::size_t i = first; i < buffer_.size(); ++i)
                port = port * 10 + static_cast<std::uint32_t>(buffer_[i] - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state = State::path_start;
          --pointer_;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        set_scheme("file");
        // Every file URL gets a host, which is the empty host unless a later state sets one.
        url_.host = UrlHost{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base().scheme == "file") {
          url_.host = base().host;
          url_.path = base().path;
          url_.query = base().query;
          if (!start_query_or_fragment(c, state) && c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer()))
              shorten_path(url_);
            else
              url_.path.clear();
            state = State::path;
            --pointer_;
          }
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ && base().scheme == "file") {
            url_.host = base().host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base().path.empty() &&
                is_normalized_windows_drive_letter(base().path[0]))
              url_.path.push_back(base().path[0]);
          }
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // The rewind leaves the delimiter for the next state, including the path state, which
          // takes buffer_ as its first segment.
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://c:/x" is a drive letter, not a host; buffer_ goes on into the path.
            state = State::path;
          } else if (buffer_.empty()) {
            url_.host = UrlHost{};
            state = State::path_start;
          } else {
            if (!take_host()) return std::nullopt;
            // The host "localhost" is replaced by the empty host UrlHost{}.
            if (url_.host->text == "localhost") url_.host = UrlHost{};
            state = State::path_start;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        // A special path always starts with a segment. A leading slash or backslash is consumed
        // here so that it does not add an empty first segment.
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!start_query_or_fragment(c, state) && c != kEof) {
          state = State::path;
          if (c != '/') --pointer_;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." drops the previous segment. With no slash after it an empty segment is added so
          // the path still ends in '/': "/a/b/.." gives "/a/".
          if (is_double_dot(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // When the first segment of a file path is a drive letter it is stored with ':', so
            // "c|" becomes "c:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
              buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
          }
          buffer_.clear();
          // Starts the query or fragment on '?' or '#'; on '/' or kEof the state stays path.
          start_query_or_fragment(c, state);
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        // The '?' or '#' is consumed and ends the opaque path; kEof adds nothing.
        if (start_query_or_fragment(c, state) || c == kEof) break;
        if (c == ' ') {
          // A space right before the query or fragment is kept visible so that the path
          // still ends in the same text once those are removed.
          const std::string_view rest = remaining();
          if (rest.starts_with('?') || rest.starts_with('#'))
            *url_.opaque_path += "%20";
          else
            url_.opaque_path->push_back(' ');
        } else {
          // Every byte other than a space goes through append_encoded with the C0 control set.
          append_encoded(*url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // Special schemes use their own query encode set, which special() picks for each byte.
          append_encoded(*url_.query, static_cast<unsigned char>(c),
                         special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof)
          append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // The loop runs one iteration with pointer_ == size(), so every state sees kEof. A state that
    // rewinds at kEof gets one more pass.
    if (pointer_ >= size()) break;
  }
  // Every failure has already returned nullopt, so reaching here means the record is complete.
  return Url{std::move(url_)};
}

// An opaque path is written as stored. A list path gets a '/' before each segment, so an empty
// list writes nothing.
void append_path(std::string& out, const UrlRecord& r) {
  if (r.opaque_path) {
    out += *r.opaque_path;
    return;
  }
  for (const auto& segment : r.path) {
    out.push_back('/');
    out += segment;
  }
}

}  // namespace

// The parser treats these schemes as special: '\\' acts as '/' and the special query encode set
// applies.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The parser drops a port only when it equals the value given here; any other scheme has no
// default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

// If the base text fails to parse, the whole parse fails, even for an absolute input.
std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  const auto base_url = parse_url(base);
  if (!base_url) return std::nullopt;
  return parse_url(input, &*base_url);
}

// exclude_fragment leaves out the '#' and the fragment. A query or fragment that is present but
// empty still writes its '?' or '#'.
std::string url_serialize(const Url& url, bool exclude_fragment) {
  const UrlRecord& r = url.record;
  std::string out = r.scheme;
  out.push_back(':');
  if (r.host) {
    out += "//";
    // The '@' is written only when a username or password is present; a password without a
    // username still writes ":pw@".
    if (!r.username.empty() || !r.password.empty()) {
      out += r.username;
      if (!r.password.empty()) {
        out.push_back(':');
        out += r.password;
      }
      out.push_back('@');
    }
    out += r.host->text;
    if (r.port) {
      out.push_back(':');
      out += std::to_string(*r.port);
    }
  } else if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  append_path(out, r);
  if (r.query) {
    out.push_back('?');
    out += *r.query;
  }
  if (!exclude_fragment && r.fragment) {
    out.push_back('#');
    out += *r.fragment;
  }
  return out;
}

bool Url::is_special() const { return is_special_scheme(record.scheme); }

std::string Url::href() const { return url_serialize(*this); }
std::string Url::protocol() const { return record.scheme + ":"; }
std::string Url::username() const { return record.username; }
std::string Url::password() const { return record.password; }

// Includes the port only when the record has one, and the parser leaves it unset for a scheme's
// default.
std::string Url::host() const {
  if (!record.host) return {};
  if (!record.port) return record.host->text;
  return record.host->text + ":" + std::to_string(*record.port);
}

std::string Url::hostname() const { return record.host ? record.host->text : std::string(); }
std::string Url::port() const { return record.port ? std::to_string(*record.port) : std::string(); }

std::string Url::pathname() const {
  std::string out;
  append_path(out, record);
  return out;
}

// Unlike href(), a query that is present but empty gives "" and not "?".
std::string Url::search() const {
  return record.query && !record.query->empty() ? "?" + *record.query : std::string();
}
std::string Url::hash() const {
  return record.fragment && !record.fragment->empty() ? "#" + *record.fragment : std::string();
}

std::string Url::origin() const {
  const std::string& scheme = record.scheme;
  if (scheme == "blob") {
    // A blob URL carries the URL of the document that made it.
    const auto inner = parse_url(pathname());
    if (inner && (inner->record.scheme == "http" || inner->record.scheme == "https"))
      return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp")
    return scheme + "://" + host();
  return "null";  // file and every other scheme: an opaque origin
}

}  // namespace qv
