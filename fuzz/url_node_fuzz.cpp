// The URL parser against Node's URL: the same bytes, decoded the way Node decodes UTF-8 and
// parsed with the same base, must give the same failure or the same values for every getter.
// One node process, started on the first input, answers over a pipe. Differences of the known
// kinds are taken out before the comparison: kNodeLags, where Node lags or departs from the URL
// Standard (each entry quotes the rule our answer follows), and kOpenGaps, where our answer is
// known to be wrong and waits for later work.
#include <idn2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "support/url.h"

extern char** environ;

namespace {

// Reads lines "<input hex> <base hex or ->" and answers each with one JSON line: the getters,
// and under "labels" what the triage needs to know of each label of the host and of the base's
// host (a base that we fail to parse fails the whole parse).
constexpr const char* kNodeScript = R"JS(
const punycode = require('punycode');
const rl = require('readline').createInterface({ input: process.stdin });
const text = (hex) => Buffer.from(hex, 'hex').toString('utf8');
const rtlLetter = /(?=\p{L})[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u;
const rtlBlock = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
function label(ascii) {
  const xn = ascii.startsWith('xn--');
  let u = ascii, decoded = true;
  if (xn) {
    try { u = punycode.decode(ascii.slice(4)); } catch (e) { decoded = false; }
    if (ascii.startsWith('xn---')) decoded = false;
  }
  // Punycode may decode to a lone surrogate, which no JSON reader takes: it becomes U+FFFD.
  return { xn, decoded, unicode: u.replace(/[\uD800-\uDFFF]/gu, '\uFFFD'), asciiOnly: xn && decoded && /^[\x00-\x7F]*$/.test(u),
           xnInside: xn && decoded && u.startsWith('xn--'),
           markFirst: /^\p{M}/u.test(u), rtlLetter: rtlLetter.test(u),
           rtlBlock: rtlBlock.test(u), notLetterFirst: /^[^\p{L}]/u.test(u),
           punctuationBesideOther: /[!-\/:-@\[-`{-~]/.test(u) && /[^\x00-\x7F]/.test(u),
           long: ascii.length > 63 };
}
// The host's labels; for a blob URL those of the URL in its path, which gives its origin.
function labels(u) {
  let host = u.hostname;
  if (u.protocol === 'blob:') try { host = new URL(u.pathname).hostname; } catch (e) {}
  return host.startsWith('[') ? [] : host.split('.').map(label);
}
// Whether the text holds a non-ASCII code point whose compatibility form is ASCII punctuation
// (U+FF0D, U+FE38, ...): the IDNA mapping turns it into that punctuation.
const mappedPunctuation = (t) =>
  [...t].some((ch) => ch > '\x7F' && /^[!-\/:-@\[-`{-~]+$/.test(ch.normalize('NFKC')));
rl.on('line', (line) => {
  const [input, base] = line.split(' ');
  let out;
  try {
    const u = base === '-' ? new URL(text(input)) : new URL(text(input), text(base));
    out = { href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname,
            search: u.search, hash: u.hash, origin: u.origin,
            labels: labels(u).concat(base === '-' ? [] : labels(new URL(text(base)))),
            mappedPunctuation: mappedPunctuation(text(input) + (base === '-' ? '' : text(base))) };
  } catch (e) {
    out = { failure: true };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
)JS";

class Node {
 public:
  Node() { start(); }

  // Node's answer. A node process that stops (killed from outside, say) is started again
  // once; one that stops on the same input again is a finding.
  nlohmann::json parse(std::string_view input, std::optional<std::string_view> base) {
    const std::string line = hex(input) + " " + (base ? hex(*base) : "-") + "\n";
    if (auto answer = ask(line)) return *answer;
    stop();
    start();
    if (auto answer = ask(line)) return *answer;
    qv::fuzz::fail("node stops on this input");
  }

 private:
  void start() {
    std::signal(SIGPIPE, SIG_IGN);  // a write to a stopped node fails instead
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) qv::fuzz::fail("cannot make pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>("-e"),
                    const_cast<char*>(kNodeScript), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0)
      qv::fuzz::fail("cannot start node");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }

  void stop() {
    std::fclose(in_);
    std::fclose(out_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  std::optional<nlohmann::json> ask(const std::string& line) {
    if (std::fputs(line.c_str(), in_) < 0 || std::fflush(in_) != 0) return std::nullopt;
    std::string answer;
    for (int c; (c = std::fgetc(out_)) != '\n';) {
      if (c == EOF) return std::nullopt;
      answer.push_back(static_cast<char>(c));
    }
    return nlohmann::json::parse(answer);
  }

  static std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
      out.push_back(digits[static_cast<unsigned char>(ch) >> 4]);
      out.push_back(digits[static_cast<unsigned char>(ch) & 0xF]);
    }
    return out;
  }

  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

nlohmann::json answer(const qv::fuzz::UrlCase& c) {
  const auto url = c.base ? qv::parse_url(c.input, *c.base) : qv::parse_url(c.input);
  if (!url) return {{"failure", true}};
  return {{"href", url->href()},         {"protocol", url->protocol()},
          {"username", url->username()}, {"password", url->password()},
          {"host", url->host()},         {"hostname", url->hostname()},
          {"port", url->port()},         {"pathname", url->pathname()},
          {"search", url->search()},     {"hash", url->hash()},
          {"origin", url->origin()}};
}

using Json = nlohmann::json;

std::string field(const Json& answer, const char* name) { return answer.value(name, ""); }

// `answer` with another pathname, in its href too: the path follows the scheme, the authority
// ("//" up to the first "/", "?" or "#") or the "/." that keeps a path "//x" from reading as one.
Json with_pathname(Json answer, const std::string& pathname) {
  const std::string href = field(answer, "href"), old = field(answer, "pathname");
  std::size_t at = field(answer, "protocol").size();
  if (href.compare(at, 2, "//") == 0)
    at = std::min(href.size(), href.find_first_of("/?#", at + 2));
  else if (href.compare(at, 2, "/.") == 0 && old.starts_with("//"))
    at += 2;
  if (href.compare(at, old.size(), old) != 0) return answer;
  answer["href"] = href.substr(0, at) + pathname + href.substr(at + old.size());
  answer["pathname"] = pathname;
  return answer;
}

bool ok(const Json& answer) { return !answer.contains("failure"); }

// Equal answers, the facts Node reports for the triage aside.
bool same(Json a, Json b) {
  for (Json* answer : {&a, &b}) {
    answer->erase("labels");
    answer->erase("mappedPunctuation");
  }
  return a == b;
}

// Whether the input or the base has a "." or ".." segment (or starts with one), once the
// leading C0 controls and spaces, tabs and newlines are gone as the parser removes them.
bool has_dot_segment(const qv::fuzz::UrlCase& c) {
  for (const std::string_view raw : {c.input, c.base.value_or("")}) {
    std::string text;
    for (const char ch : raw)
      if (ch != '\t' && ch != '\n' && ch != '\r' &&
          (!text.empty() || static_cast<unsigned char>(ch) > 0x20))
        text.push_back(ch);
    if (text.starts_with('.')) return true;
    for (const std::string_view dot : {"/.", "\\.", "/%2e", "/%2E", "\\%2e", "\\%2E"})
      if (text.find(dot) != std::string_view::npos) return true;
  }
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

bool has_opaque_path(std::string_view text) {
  const auto url = qv::parse_url(text);
  return url && url->has_opaque_path();
}

bool label_where(const Json& node, bool (*test)(const Json& label)) {
  if (!node.contains("labels")) return false;
  for (const auto& label : node["labels"])
    if (test(label)) return true;
  return false;
}

bool flag(const Json& label, const char* name) { return label.value(name, false); }

// Whether we refuse a host that Node accepts: the URL fails, or (a blob URL) the URL in its
// path does and its origin is "null".
bool refused_by_us(const Json& ours, const Json& node) {
  if (!ok(node)) return false;
  return !ok(ours) || (field(ours, "origin") == "null" && field(node, "origin") != "null");
}

// Takes that refusal as known.
void refuse_too(Json& ours, Json& node) {
  if (!ok(ours))
    node = ours;
  else
    node["origin"] = "null";
}

// Whether libidn2's mapping tables refuse some code point of the UTF-8 text on its own (after
// an "x", so that marks are not first).
bool has_code_point_refused_by_libidn2(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    if (n > 1) {
      const std::string one = "x" + text.substr(i, n);
      std::uint8_t* out = nullptr;
      const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(one.c_str()), &out,
                                    IDN2_TRANSITIONAL);
      idn2_free(out);
      if (rc == IDN2_DISALLOWED || rc == IDN2_UNASSIGNED) return true;
    }
    i += n;
  }
  return false;
}

// One known difference: when it applies, it rewrites one answer (or both) into the other's
// form, so that differences of several kinds in one input can each be taken out in turn.
struct Known {
  const char* what;
  void (*rewrite)(const qv::fuzz::UrlCase& c, Json& ours, Json& node);
};

// Where Node is known to lag the standard or depart from it. Ours is the standard's answer.
const Known kNodeLags[] = {
    // "The path percent-encode set is the query percent-encode set and U+003F (?), U+005E (^),
    // U+0060 (`), U+007B ({), and U+007D (})." Node leaves "^" in paths as it is.
    {"\"^\" in paths",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (!ok(ours) || !ok(node)) return;
       for (Json* a : {&ours, &node})
         *a = with_pathname(*a, replace_all(field(*a, "pathname"), "%5E", "^"));
     }},
    // In the opaque path state: "If c is U+0020 SPACE: If remaining starts with U+003F (?) or
    // U+0023 (#), then append "%20" to url's path. Otherwise, append U+0020 SPACE to url's
    // path." Node keeps that last space as it is (and a blob URL's origin comes from its
    // path: "http://h%20" has no host, "http://h " has "h").
    {"opaque paths ending in a space",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       const std::string path = field(ours, "pathname");
       if (!ok(ours) || !ok(node) || !path.ends_with("%20") ||
           field(node, "pathname") != path.substr(0, path.size() - 3) + " ")
         return;
       ours = with_pathname(ours, field(node, "pathname"));
       if (field(ours, "protocol") == "blob:") ours["origin"] = node["origin"];
     }},
    // Shorten a path: "If url's scheme is "file", path's size is 1, and path[0] is a
    // normalized Windows drive letter, then return", where "A Windows drive letter is two code
    // points, of which the first is an ASCII alpha and the second is either U+003A (:) or
    // U+007C (|)". Node also keeps a longer first segment that starts that way ("C:x").
    {"file path segments that start like a drive letter",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (!ok(ours) || !ok(node) || field(ours, "protocol") != "file:") return;
       const std::string theirs = field(node, "pathname"), mine = field(ours, "pathname");
       if (theirs.size() < mine.size() + 4 || !theirs.ends_with(mine)) return;
       const std::string kept = theirs.substr(0, theirs.size() - mine.size());  // "/C:x"
       const char letter = static_cast<char>(kept[1] | 0x20);
       if (letter >= 'a' && letter <= 'z' && (kept[2] == ':' || kept[2] == '|') &&
           kept.find('/', 1) == std::string::npos)
         node = with_pathname(node, mine);
     }},
    // In the relative state, for any other code point than "/" and "\": "Set url's username
    // to base's username, ..., url's path to a clone of base's path, and url's query to base's
    // query", which an empty input or one that is only a fragment keeps. Node drops the base's
    // empty query ("?").
    {"the empty query of the base",
     [](const qv::fuzz::UrlCase& c, Json& ours, Json& node) {
       if (!ok(ours) || !ok(node) || !c.base || !field(ours, "search").empty()) return;
       std::string href = field(ours, "href");
       const std::size_t fragment = std::min(href.find('#'), href.size());
       if (fragment == 0 || href[fragment - 1] != '?') return;
       href.erase(fragment - 1, 1);
       if (href == field(node, "href")) node["href"] = field(ours, "href");
     }},
    // Path state, for a ".." segment: "shorten url's path", and for "." and "..": "If c is
    // neither U+002F (/) nor url is special and c is U+005C (\), append the empty string to
    // url's path." Node leaves the dot segments of non-special URLs unresolved or drops the
    // empty segment after them, and in any URL leaves those after a segment such as ".x".
    {"\".\" and \"..\" segments",
     [](const qv::fuzz::UrlCase& c, Json& ours, Json& node) {
       if (ok(ours) && ok(node) && has_dot_segment(c))
         node = with_pathname(node, field(ours, "pathname"));
     }},
    // In the no scheme state: "If base is null, or base has an opaque path and c is not
    // U+0023 (#), missing-scheme-non-relative-URL validation error, return failure." Node
    // resolves some such inputs against the opaque path.
    {"relative inputs against a base with an opaque path",
     [](const qv::fuzz::UrlCase& c, Json& ours, Json& node) {
       if (!ok(ours) && ok(node) && c.base && has_opaque_path(*c.base) && !qv::parse_url(c.input))
         node = ours;
     }},
    // An "xn--" label: "Attempt to convert the rest of the label to Unicode according to
    // Punycode [RFC3492]. If that conversion fails and if not IgnoreInvalidPunycode, record
    // that there was an error" (RFC 3492 copies the code points before the last delimiter and
    // "if more than zero code points were consumed then consume one more", so a leading "-"
    // is read as a digit and fails), "If the label is empty, or if the label contains only
    // ASCII code points, record that there was an error", and among the validity criteria:
    // "If not CheckHyphens, the label must not begin with “xn--”". Node accepts such labels.
    {"\"xn--\" labels that do not decode to a valid label",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (refused_by_us(ours, node) && label_where(node, [](const Json& l) {
             return flag(l, "xn") && (!l.value("decoded", true) || flag(l, "asciiOnly") ||
                                      flag(l, "xnInside"));
           }))
         refuse_too(ours, node);
     }},
    // "The label must not begin with a combining mark, that is: General_Category=Mark."
    {"labels that begin with a combining mark",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (refused_by_us(ours, node) &&
           label_where(node, [](const Json& l) { return flag(l, "markFirst"); }))
         refuse_too(ours, node);
     }},
    // "If CheckBidi, and if the domain name is a Bidi domain name, then the label must satisfy
    // all six of the numbered conditions in [IDNA2008] RFC 5893, Section 2", among them "The
    // first character must be a character with Bidi property L, R, or AL" and, for a label
    // that starts with an L character, "only characters with the Bidi properties L, EN, ES,
    // CS, ET, ON, BN, or NSM are allowed". Node does not check these: it accepts hosts with
    // right-to-left letters that we refuse (also as the host of a blob URL's origin).
    {"hosts with right-to-left letters",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (refused_by_us(ours, node) &&
           label_where(node, [](const Json& l) { return flag(l, "rtlLetter"); }))
         refuse_too(ours, node);
     }},
};

// Places where our answer is known to differ from the standard's, left for later work. All
// come from the conversion of non-ASCII labels through libidn2 (src/support/url_idna.cpp).
const Known kOpenGaps[] = {
    // A label holding a mark of a right-to-left block (U+0591..U+05C7, U+08D3, ...) but no
    // right-to-left letter is checked whole by libidn2, whose IDNA2008 rules refuse ASCII
    // punctuation and code points newer than its tables: "a\u08CDb", "~x\u059B".
    {"marks of right-to-left blocks in labels without a right-to-left letter",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (refused_by_us(ours, node) && label_where(node, [](const Json& l) {
             return flag(l, "rtlBlock") && !flag(l, "rtlLetter");
           }))
         refuse_too(ours, node);
     }},
    // A non-ASCII code point that the mapping turns into ASCII punctuation reaches libidn2 in
    // one piece with the non-ASCII code points beside it, or alone, and libidn2 refuses the
    // punctuation in a label with other non-ASCII code points, or a hyphen at a label's end
    // (the hyphen rules that URLs do not apply): "\u30DF\uFE38", "\uFF0Dx".
    {"non-ASCII code points mapped to ASCII punctuation",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (refused_by_us(ours, node) &&
           (node.value("mappedPunctuation", false) ||
            label_where(node, [](const Json& l) { return flag(l, "punctuationBesideOther"); })))
         refuse_too(ours, node);
     }},
    // libidn2's tables are of an older Unicode version than Node's: a code point assigned
    // since ("\u0CF3", Unicode 15) is disallowed there.
    {"code points newer than libidn2's tables",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (refused_by_us(ours, node) && label_where(node, [](const Json& l) {
             return has_code_point_refused_by_libidn2(l.value("unicode", ""));
           }))
         refuse_too(ours, node);
     }},
    // A run of non-ASCII code points whose ASCII form is longer than 63 bytes goes to libidn2
    // whole, which refuses it; domain to ASCII runs with VerifyDnsLength false, so no length
    // limit applies.
    {"long non-ASCII labels",
     [](const qv::fuzz::UrlCase&, Json& ours, Json& node) {
       if (refused_by_us(ours, node) &&
           label_where(node, [](const Json& l) { return flag(l, "long"); }))
         refuse_too(ours, node);
     }},
};

}  // namespace

std::vector<std::string> qv::fuzz::seeds() { return wpt_url_seeds(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node node;
  const auto c = qv::fuzz::url_case(data, size);
  const nlohmann::json mine = answer(c);
  const nlohmann::json theirs = node.parse(c.input, c.base);
  if (same(mine, theirs)) return 0;
  Json ours_known = mine, theirs_known = theirs;
  // Twice: a rewrite may only apply once a later one has taken out its difference (a base's
  // dot segments, then its empty query).
  for (int pass = 0; pass < 2; ++pass)
    for (const Known& known : kNodeLags) known.rewrite(c, ours_known, theirs_known);
  for (const Known& known : kOpenGaps) known.rewrite(c, ours_known, theirs_known);
  if (same(ours_known, theirs_known)) return 0;
  qv::fuzz::fail("Node's URL answers differently",
                 "input " + qv::fuzz::quoted(c.input) +
                     (c.base ? " base " + qv::fuzz::quoted(*c.base) : std::string()) +
                     "\nours: " + mine.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                     "\nnode: " + theirs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
