// The minisign signature and public-key readers: any signature text and key text read and
// verify without a crash, and a refusal is one of the documented texts. A verification of the
// fixed package succeeds only for a real signature with its own key: one of SIGNED with KEY,
// or OTHER_SIGNED with OTHER_KEY. The input must carry that signature's blob, trusted comment
// and global signature and that key's blob; untrusted comments, line ends and the key id
// (the same in both) are not signed and may differ. A hash taken while downloading gives the same verdict as hashing the
// package whole.
//
// The bytes: a flags byte, the signature, then (after a 0xFF byte) the key; without a key the
// fixed one is used. Flag 1: the signature is the Base64 text itself, else it is the file's
// text, encoded here. Flag 2: the same for the key.
//
// Flag 4: the bytes are a trusted comment and (after a 0xFF byte) an announced version text
// instead, and check_signed_version is held against a reference written from the rule: the
// first tab-separated field that begins with "version:" names the signed version, which must
// equal the announced one as semantic versions (leading "v" characters dropped, every part
// compared, build metadata included) or else as texts; without such a field any version passes.
//
// Both key pairs were made once for these seeds with `minisign -G -W`; their secret keys were
// thrown away, so nothing else can be signed with them.
#include <span>

#include "fuzz.h"
#include "platform/bridge.h"
#include "platform/facilities/updater_minisign.h"
#include "support/base64.h"

namespace {

namespace up = qv::platform::updater;

constexpr std::string_view PACKAGE = "quorvane package\n";

constexpr std::string_view KEY =
    "untrusted comment: minisign public key E58614A84B390901\n"
    "RWQBCTlLqBSG5X5j6zP7y0TM1Dkl445j5Gj/RAbVJAeUoY9EJgK845Ew\n";

// Signatures of PACKAGE with KEY: over its hash, and of the legacy kind over the bytes.
constexpr std::string_view SIGNED[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUQBCTlLqBSG5SlfW6SaldJQb/sVD7jQmoxjs6IcUOa/qIXSefi1QiLYHFZD9SfZGpoLfgtkj/X/QFLpmLemC/p3vDwtYHaZagk=\n"
    "trusted comment: timestamp:1700000000\tversion:0.1.3\tfile:package\n"
    "Pbb3sTxm2EiW601OS2LJnrSbMnjcktsqI0RGGhTzyEhB/9TDMF+wNqUFBOe1qwTuAX/NxJcq+cZU89twdswgCA==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWQBCTlLqBSG5dhAZeirpFRciPmHbOqPEstxWtcJC0G2SLpk3Fug0KKbLPTYV08x8vpRW5rrQYRSRv7kU6e2OBCdaCTBLuOeJQw=\n"
    "trusted comment: version:v1.0.0-rc.1\n"
    "VklaQ48y9I8l3z9/5kio6v568j99jfl7TFlQC88mquox1jJlTNDlEUxh6Bzx795Jqrw61MNuaNjpSceDZZM+Bg==\n",
};

// Another key, and its signature of PACKAGE.
constexpr std::string_view OTHER_KEY =
    "untrusted comment: minisign public key BED8B1C3D2F590F4\n"
    "RWT0kPXSw7HYvhCbS2+BSkRRhGMKtATwP7I6H3Mb0oKvneuGR+LaG5Pm\n";
constexpr std::string_view OTHER_SIGNED =
    "untrusted comment: signature from minisign secret key\n"
    "RUT0kPXSw7HYvoOQy+B5OND/Ew4m4uMcpbETlDYRuHH8o3EqSdSYwwvcGFj8ChHDO0ZtQc6Pa4VoFbptEVDWeCgEFsJUhsCECQA=\n"
    "trusted comment: version:0.1.3\n"
    "mnil6NwL/g2D8n6lynFsi8ByCSXTTRpAVhgiz6X6oVB2Y2R4k6T3Ylpi9oO7NbAzSEbbgnpJ/Y0cT8vHdZ2IBg==\n";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a key or signature file says besides its untrusted comment: its lines after the first
// up to `last`, each without a carriage return before its line feed, the Base64 ones (all
// but the trusted comment) decoded. The key id (bytes 2 to 9 of the blob on the second line)
// is no part of what is signed: it comes last, and only has to be the same in a signature
// and its key.
std::vector<std::string> signed_parts(std::string_view base64_text, std::size_t last) {
  const auto file = qv::base64_decode(base64_text);
  if (!file) return {};
  std::vector<std::string> lines;
  std::string_view rest = *file;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string line(rest.substr(0, end));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::vector<std::string> parts;
  for (std::size_t i = 1; i < lines.size() && i <= last; ++i) {
    if (i == 2) {
      parts.push_back(lines[i]);
      continue;
    }
    auto bytes = qv::base64_decode(lines[i]);
    parts.push_back(bytes ? *bytes : "<not Base64>");
  }
  if (!parts.empty() && parts[0].size() > 10) {
    std::string key_id = parts[0].substr(2, 8);
    parts[0].erase(2, 8);
    parts.push_back(std::move(key_id));
  }
  return parts;
}

bool documented_error(const std::string& e, std::string_view signature) {
  for (const char* text : {up::MINISIGN_INVALID_ENCODING, up::MINISIGN_UNEXPECTED_ALGORITHM,
                           up::MINISIGN_UNSUPPORTED_ALGORITHM, up::MINISIGN_WRONG_KEY,
                           up::MINISIGN_VERIFICATION_FAILED})
    if (e == text) return true;
  if (e == qv::format_text(up::SIGNATURE_NOT_TEXT, {signature})) return true;
  // The Base64 decoder's.
  return e == "Invalid padding" || e.starts_with("Invalid symbol ") || e.starts_with("Invalid input length: ") ||
         e.starts_with("Invalid last symbol ");
}

qv::Result<std::string> verify(std::string_view package, std::string_view signature, std::string_view key,
                               const std::optional<up::PackageHash>& hash = std::nullopt) {
  return up::verify_minisign(bytes_of(package), signature, key, hash);
}

std::string seed(std::uint8_t flags, std::string_view signature, std::optional<std::string_view> key = {}) {
  std::string out(1, static_cast<char>(flags));
  out += signature;
  if (key) out += "\xFF" + std::string(*key);
  return out;
}

// Semantic Versioning 2.0.0, read from its grammar: three numbers without leading zeros that
// fit in 64 bits, then optionally "-" and dot-separated pre-release identifiers (numeric ones
// without leading zeros), then optionally "+" and dot-separated build identifiers; every
// identifier is a non-empty run of ASCII letters, digits and "-".
bool reference_semver(std::string_view text) {
  const auto identifiers = [](std::string_view list, bool numeric_rule) {
    if (list.empty()) return false;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = std::min(list.find('.', start), list.size());
      const std::string_view id = list.substr(start, dot - start);
      if (id.empty()) return false;
      bool digits = true;
      for (const char c : id) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && c != '-') return false;
        if (c < '0' || c > '9') digits = false;
      }
      if (numeric_rule && digits && id.size() > 1 && id[0] == '0') return false;
      if (dot == list.size()) return true;
      start = dot + 1;
    }
  };
  const std::size_t plus = std::min(text.find('+'), text.size());
  const std::string_view head = text.substr(0, plus);
  if (plus < text.size() && !identifiers(text.substr(plus + 1), false)) return false;
  const std::size_t dash = std::min(head.find('-'), head.size());
  if (dash < head.size() && !identifiers(head.substr(dash + 1), true)) return false;
  const std::string_view core = head.substr(0, dash);
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t end = part < 2 ? core.find('.', start) : core.size();
    if (end == std::string_view::npos) return false;
    const std::string_view number = core.substr(start, end - start);
    if (number.empty() || number.size() > 20 || (number.size() > 1 && number[0] == '0')) return false;
    for (const char c : number)
      if (c < '0' || c > '9') return false;
    if (number.size() == 20 && number > "18446744073709551615") return false;
    start = end + 1;
  }
  return true;
}

std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// The signed-version check against its reference, for a trusted comment and an announced text.
void check_version_rule(std::string_view comment, std::string_view announced_text) {
  const std::string_view announced_bare = without_leading_v(announced_text);
  const bool announced_is_semver = reference_semver(announced_bare);
  const auto announced = qv::parse_semver(announced_bare);
  if (announced.ok() != announced_is_semver)
    qv::fuzz::fail(announced_is_semver ? "a semantic version is refused" : "what is no semantic version is read",
                   qv::fuzz::quoted(announced_bare));
  // Only a semantic version is ever announced: the manifest refuses any other.
  if (!announced_is_semver) return;

  std::optional<std::string_view> signed_text;
  for (std::size_t start = 0; start <= comment.size();) {
    const std::size_t tab = std::min(comment.find('\t', start), comment.size());
    const std::string_view field = comment.substr(start, tab - start);
    if (field.starts_with("version:")) {
      signed_text = field.substr(8);
      break;
    }
    start = tab + 1;
  }
  std::optional<std::string> expected_error;
  if (signed_text) {
    const std::string_view signed_bare = without_leading_v(*signed_text);
    // Versions without leading zeros are equal in every part exactly when their texts are.
    const bool same = reference_semver(signed_bare) ? signed_bare == announced_bare : *signed_text == announced_bare;
    if (!same)
      expected_error = "The update was signed for version " + std::string(*signed_text) +
                       " but the update endpoint announced version " + std::string(announced_bare) +
                       ". The endpoint response may have been tampered with to force installing a different release.";
  }
  const auto got = up::check_signed_version(comment, announced.value());
  if (got.ok() != !expected_error || (!got.ok() && got.error() != *expected_error))
    qv::fuzz::fail("check_signed_version is wrong",
                   qv::fuzz::quoted(comment) + " against " + qv::fuzz::quoted(announced_text) + ": " +
                       (got.ok() ? "accepted" : qv::fuzz::quoted(got.error())) + ", expected " +
                       (expected_error ? qv::fuzz::quoted(*expected_error) : "accepted"));
}

}  // namespace

std::vector<std::string> qv::fuzz::seeds() {
  std::vector<std::string> out;
  for (const auto signed_text : SIGNED) {
    out.push_back(seed(0, signed_text));
    out.push_back(seed(1, qv::base64_encode(signed_text)));
    out.push_back(seed(2, signed_text, qv::base64_encode(KEY)));
    out.push_back(seed(0, signed_text, OTHER_KEY));
    std::string crlf;
    for (const char c : signed_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    out.push_back(seed(0, crlf, "untrusted comment: k\r\n" + std::string(KEY.substr(KEY.find('\n') + 1))));
  }
  out.push_back(seed(0, OTHER_SIGNED));
  out.push_back(seed(0, OTHER_SIGNED, OTHER_KEY));
  out.push_back(seed(1, "c2ln!"));
  out.push_back(seed(1, "c2lnb"));
  out.push_back(seed(0, "\xff\xfe bad"));
  out.push_back(seed(0, std::string(SIGNED[0]), "untrusted comment: k\nRWQ=\n"));
  out.push_back(seed(3, "YQ", "YQ"));
  for (const char* comment :
       {"timestamp:1700000000\tversion:0.1.3\tfile:package", "version:v1.0.0-rc.1", "version:0.1.4",
        "version:vv0.1.3+b.01", "file:x\tversion:1.0\tversion:0.1.3", "versions:0.1.4\tversion: 0.1.3",
        "", "\t\tversion:", "version:0.1.3\t", "version:18446744073709551615.0.0-0.a-b"})
    for (const char* announced : {"0.1.3", "v1.0.0-rc.1", "0.1.3+b.01", "1.0", "1.0.0", "18446744073709551616.0.0"})
      out.push_back(seed(4, comment, std::string(announced)));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = bytes.find('\xFF');
  if (flags & 4) {
    if (split != std::string_view::npos) check_version_rule(bytes.substr(0, split), bytes.substr(split + 1));
    return 0;
  }
  const std::string_view signature_part = bytes.substr(0, split);
  const std::string signature =
      flags & 1 ? std::string(signature_part) : qv::base64_encode(signature_part);
  std::string key = qv::base64_encode(KEY);
  if (split != std::string_view::npos)
    key = flags & 2 ? std::string(bytes.substr(split + 1)) : qv::base64_encode(bytes.substr(split + 1));

  const auto verdict = verify(PACKAGE, signature, key);

  up::PackageHasher hasher(signature);
  hasher.update(reinterpret_cast<const std::uint8_t*>(PACKAGE.data()), 5);
  hasher.update(reinterpret_cast<const std::uint8_t*>(PACKAGE.data()) + 5, PACKAGE.size() - 5);
  if (const auto hash = hasher.finish()) {
    const auto hashed = verify(PACKAGE, signature, key, hash);
    if (hashed.ok() != verdict.ok() || (hashed.ok() ? *hashed != *verdict : hashed.error() != verdict.error()))
      qv::fuzz::fail("the downloaded hash gives another verdict", qv::fuzz::quoted(bytes));
  }

  if (!verdict.ok()) {
    if (!documented_error(verdict.error(), signature))
      qv::fuzz::fail("an error of no documented form",
                     qv::fuzz::quoted(verdict.error()) + " for " + qv::fuzz::quoted(bytes));
    return 0;
  }
  check_version_rule(*verdict, "0.1.3");

  struct Pair {
    std::string_view key;
    std::vector<std::string_view> signatures;
  };
  const Pair pairs[] = {{KEY, {SIGNED[0], SIGNED[1]}}, {OTHER_KEY, {OTHER_SIGNED}}};
  const auto without_key_id = [](std::vector<std::string> parts) {
    if (!parts.empty()) parts.pop_back();
    return parts;
  };
  const auto key_parts = signed_parts(key, 1);
  const auto parts = signed_parts(signature, 3);
  if (key_parts.size() != 2 || parts.size() != 4 || key_parts.back() != parts.back())
    qv::fuzz::fail("a verification without a key and signature of the same key id", qv::fuzz::quoted(bytes));
  bool real = false;
  for (const auto& pair : pairs) {
    if (without_key_id(key_parts) != without_key_id(signed_parts(qv::base64_encode(pair.key), 1))) continue;
    for (const auto signed_text : pair.signatures) {
      const auto known = signed_parts(qv::base64_encode(signed_text), 3);
      if (without_key_id(parts) != without_key_id(known)) continue;
      real = true;
      if (*verdict != known[1].substr(std::string_view("trusted comment: ").size()))
        qv::fuzz::fail("the trusted comment is not the signed one", qv::fuzz::quoted(bytes));
    }
  }
  if (!real) qv::fuzz::fail("a verification of what is not a real signature", qv::fuzz::quoted(bytes));

  // The same signature does not sign another package.
  const std::string changed = std::string(PACKAGE) + "x";
  if (verify(changed, signature, key).ok())
    qv::fuzz::fail("a signature verifies another package too", qv::fuzz::quoted(bytes));
  return 0;
}
