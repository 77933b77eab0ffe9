/*
 * Verifies minisign signatures with libsodium. The public key and the signature arrive as the
 * Base64 text of whole files, which are decoded into lines and binary blobs. verify_minisign then
 * checks the key id, the Ed25519 signature over the data or over its BLAKE2b-512 hash, and the
 * global signature that binds the trusted comment. PackageHasher lets a caller hash a prehashed
 * package while it downloads and pass that hash on instead of hashing the bytes again.
 * check_signed_version reads the signer's version from the trusted comment that verification
 * returns.
 */
#include "platform/facilities/updater_minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include "support/text.h"
#include "platform/runtime.h"
#include "support/base64.h"
#include "support/files.h"

namespace qv::platform::updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view VERSION_FIELD = "version:";
constexpr size_t KEY_ID_BYTES = 8;
// Each blob is a two-byte algorithm tag, then the key id, then the key or the signature.
constexpr size_t PUBLIC_KEY_BLOB = 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr size_t SIGNATURE_BLOB = 2 + KEY_ID_BYTES + crypto_sign_BYTES;            // 74

// call_once makes concurrent first callers wait for a single sodium_init; a failed init ends the
// process through fatal_error.
void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) fatal_error("sodium_init failed");
  });
}

// The text is UTF-8 exactly when the lossy conversion leaves it unchanged.
bool is_utf8(std::string_view text) { return lossy_utf8(text) == text; }

// The lines of a key or signature file; a final line feed and carriage returns before line
// feeds are not part of them.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Example: "a\r\nb\n" gives a and b, while "a\n\nb" gives a, an empty line and b. A text that
  // ends in a line feed gets no empty last line, because the loop stops once start reaches the
  // end.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

struct PublicKey {
  std::array<std::uint8_t, KEY_ID_BYTES> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct SignatureFile {
  bool prehashed = false;
  std::array<std::uint8_t, KEY_ID_BYTES> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

Result<PublicKey> decode_public_key(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return Error{file.error()};
  if (!is_utf8(*file)) return make_error(MINISIGN_INVALID_ENCODING);
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
    return make_error(MINISIGN_INVALID_ENCODING);
  auto blob = base64_decode(lines[1]);
  if (!blob) return Error{blob.error()};
  if (blob->size() != PUBLIC_KEY_BLOB) return make_error(MINISIGN_INVALID_ENCODING);
  if (blob->compare(0, 2, "Ed") != 0) return make_error(MINISIGN_UNEXPECTED_ALGORITHM);
  PublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, KEY_ID_BYTES);
  std::memcpy(key.key.data(), blob->data() + 2 + KEY_ID_BYTES, key.key.size());
  return key;
}

// Needs at least four lines: the untrusted comment, the signature blob, the trusted comment, and
// the Base64 global signature of exactly crypto_sign_BYTES. Later lines are ignored.
Result<SignatureFile> decode_signature(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return Error{file.error()};
  if (!is_utf8(*file)) return make_error(format_text(SIGNATURE_NOT_TEXT, {base64_text}));
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
      !lines[2].starts_with(TRUSTED_PREFIX))
    return make_error(MINISIGN_INVALID_ENCODING);
  auto blob = base64_decode(lines[1]);
  if (!blob) return Error{blob.error()};
  if (blob->size() != SIGNATURE_BLOB) return make_error(MINISIGN_INVALID_ENCODING);
  SignatureFile sig;
  // ED marks a signature over the BLAKE2b-512 hash and Ed one over the data itself; any other tag
  // is refused.
  if (blob->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (blob->compare(0, 2, "Ed") != 0) {
    return make_error(MINISIGN_UNSUPPORTED_ALGORITHM);
  }
  std::memcpy(sig.key_id.data(), blob->data() + 2, KEY_ID_BYTES);
  std::memcpy(sig.signature.data(), blob->data() + 2 + KEY_ID_BYTES, crypto_sign_BYTES);
  // The trusted comment is kept without its prefix, and the global signature is checked over
  // exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return Error{global.error()};
  if (global->size() != crypto_sign_BYTES) return make_error(MINISIGN_INVALID_ENCODING);
  std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

}  // namespace

struct PackageHasher::State {
  crypto_generichash_state hash;
};

PackageHasher::PackageHasher(std::string_view signature_base64) {
  sodium_once();
  auto sig = decode_signature(signature_base64);
  // If the signature fails to decode or signs the data itself, state_ stays empty. update then
  // does nothing and finish gives nullopt; verify_minisign reports any decoding error later.
  if (!sig || !sig->prehashed) return;
  state_ = std::make_unique<State>();
  // The hash is keyless, with the 64-byte maximum output that PackageHash holds.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PackageHasher::~PackageHasher() = default;

void PackageHasher::update(const std::uint8_t* data, std::size_t size) {
  if (state_) crypto_generichash_update(&state_->hash, data, size);
}

std::optional<PackageHash> PackageHasher::finish() {
  if (!state_) return std::nullopt;
  PackageHash out{};
  crypto_generichash_final(&state_->hash, out.data(), out.size());
  // After the reset, a second finish gives nullopt instead of finalising the hash twice.
  state_.reset();
  return out;
}

Result<std::string> verify_minisign(std::span<const std::uint8_t> data,
                                    std::string_view signature_base64,
                                    std::string_view public_key_base64,
                                    const std::optional<PackageHash>& known_hash) {
  sodium_once();
  auto key = decode_public_key(public_key_base64);
  if (!key) return Error{key.error()};
  auto sig = decode_signature(signature_base64);
  if (!sig) return Error{sig.error()};
  // Key ids are compared before any signature check, so a signature made by another key fails with
  // MINISIGN_WRONG_KEY, not with the verification error.
  if (sig->key_id != key->key_id) return make_error(MINISIGN_WRONG_KEY);

  int verified;
  if (sig->prehashed) {
    static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<PackageHash>);
    PackageHash hash{};
    // A given hash is taken to be the hash of this data, and data is then not read at all. For an
    // Ed signature, known_hash is ignored.
    if (known_hash) {
      hash = *known_hash;
    } else {
      crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    }
    verified = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(),
                                           key->key.data());
  } else {
    verified = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(),
                                           key->key.data());
  }
  if (verified != 0) return make_error(MINISIGN_VERIFICATION_FAILED);

  // The global message is the 64 signature bytes followed by the trusted comment, so changing the
  // comment alone fails here.
  std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(),
                                  global_message.size(), key->key.data()) != 0)
    return make_error(MINISIGN_VERIFICATION_FAILED);
  return std::move(sig->trusted_comment);
}

Result<void> check_signed_version(std::string_view trusted_comment, const SemanticVersion& announced) {
  size_t start = 0;
  // The <= lets an empty comment, or one ending in a tab, yield a final empty field; start passes
  // the end only after the last field.
  while (start <= trusted_comment.size()) {
    size_t end = trusted_comment.find('\t', start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view field = trusted_comment.substr(start, end - start);
    if (field.starts_with(VERSION_FIELD)) {
      const std::string_view signed_text = field.substr(VERSION_FIELD.size());
      const std::string announced_text = version_text(announced);
      auto signed_version = parse_semver(strip_leading_v(signed_text));
      // Example: version:v1.2.0 against an announced 1.2.0 parses to equal versions and passes.
      // version:abc does not parse, so it is compared as text with 1.2.0 and fails.
      const bool same = signed_version ? *signed_version == announced : signed_text == announced_text;
      // Only the first version field decides; later ones are never read.
      if (!same) return make_error(format_text(SIGNED_VERSION_MISMATCH, {signed_text, announced_text}));
      return {};
    }
    start = end + 1;
  }
  return {};
}

}  // namespace qv::platform::updater
