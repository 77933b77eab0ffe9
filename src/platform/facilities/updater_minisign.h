#pragma once
// Minisign signatures of update packages: the public-key and signature files (each given as
// the Base64 text of the whole file), Ed25519 over the package ("Ed") or over its BLAKE2b-512
// hash ("ED"), the global signature over the signature and the trusted comment, and the
// version the signer signed for.
#include <cstdint>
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

// Verifies data against the signature with the public key; gives the trusted comment.
// Errors: the Base64 decoder's texts, SIGNATURE_NOT_TEXT, MINISIGN_INVALID_ENCODING, the two
// algorithm texts, MINISIGN_WRONG_KEY, MINISIGN_VERIFICATION_FAILED.
Result<std::string> verify_minisign(std::span<const std::uint8_t> data,
                                    std::string_view signature_base64,
                                    std::string_view public_key_base64);

// The signed-version rule: the first tab-separated field of the trusted comment that begins
// with "version:" must name the announced version (both read as semantic versions after their
// leading "v" characters, equal in every part; compared as texts when either does not read).
// A comment without such a field passes. Error: SIGNED_VERSION_MISMATCH.
Result<void> check_signed_version(std::string_view trusted_comment, const SemanticVersion& announced);

}  // namespace qv::platform::updater
