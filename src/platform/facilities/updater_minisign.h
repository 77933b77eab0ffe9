#pragma once
// Minisign signatures of update packages: the public-key and signature files (each given as
// the Base64 text of the whole file), Ed25519 over the package ("Ed") or over its BLAKE2b-512
// hash ("ED"), the global signature over the signature and the trusted comment, and the
// version the signer signed for.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/semver.h"

namespace qv::platform::updater {

inline constexpr const char* MINISIGN_INVALID_ENCODING = "Invalid encoding in minisign data";
inline constexpr const char* MINISIGN_UNEXPECTED_ALGORITHM = "Unexpected signature algorithm";
inline constexpr const char* MINISIGN_UNSUPPORTED_ALGORITHM =
    "This signature algorithm is not supported by this implementation";
inline constexpr const char* MINISIGN_WRONG_KEY =
    "The signature was created with a different key than the one provided";
inline constexpr const char* MINISIGN_VERIFICATION_FAILED = "The signature verification failed";
inline constexpr const char* SIGNATURE_NOT_TEXT =
    "The update signature `{}` does not decode to UTF-8 text; the manifest's signature must be "
    "the Base64 text of the package's \".sig\" file, exactly as the signer wrote it";
inline constexpr const char* SIGNED_VERSION_MISMATCH =
    "The update was signed for version {} but the update endpoint announced version {}. The "
    "endpoint response may have been tampered with to force installing a different release.";

using PackageHash = std::array<std::uint8_t, 64>;

// Verifies data against the signature with the public key; gives the trusted comment.
// For a signature over the package's hash ("ED"), a hash already taken (PackageHasher) is
// used in place of hashing data again. Errors: the Base64 decoder's texts,
// SIGNATURE_NOT_TEXT, MINISIGN_INVALID_ENCODING, the two algorithm texts, MINISIGN_WRONG_KEY,
// MINISIGN_VERIFICATION_FAILED.
Result<std::string> verify_minisign(std::span<const std::uint8_t> data,
                                    std::string_view signature_base64,
                                    std::string_view public_key_base64,
                                    const std::optional<PackageHash>& hash = std::nullopt);

// Takes the BLAKE2b-512 hash of a package piece by piece while it downloads, when its
// signature signs the hash; otherwise does nothing and finish() gives nothing.
class PackageHasher {
 public:
  explicit PackageHasher(std::string_view signature_base64);
  ~PackageHasher();
  PackageHasher(const PackageHasher&) = delete;
  PackageHasher& operator=(const PackageHasher&) = delete;
  void update(const std::uint8_t* data, std::size_t size);
  std::optional<PackageHash> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The signed-version rule: the first tab-separated field of the trusted comment that begins
// with "version:" must name the announced version (both read as semantic versions after their
// leading "v" characters, equal in every part; compared as texts when either does not read).
// A comment without such a field passes. Error: SIGNED_VERSION_MISMATCH.
Result<void> check_signed_version(std::string_view trusted_comment, const SemanticVersion& announced);

}  // namespace qv::platform::updater
