// Minisign verification of update packages, against the real minisign tool: key pairs and
// signatures made with it at test time; our verifier and `minisign -V` agree.
#include <gtest/gtest.h>

#include <span>

#include "platform/facilities/updater_minisign.h"
#include "support/base64.h"
#include "updater_fixtures.h"

namespace {

using namespace uptest;
using namespace qv::platform::updater;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Minisign : public ::testing::Test {
 protected:
  TempFolder tmp;
  Signer signer{tmp / "keys"};
  Signer other{tmp / "other-keys"};
  fs::path package = tmp / "package.tar.gz";
  void SetUp() override { write_file(package, std::string(200000, 'p') + "end"); }
};

// Each case: a signature file made by the tool, perhaps changed afterwards; our verdict must
// be the tool's.
TEST_F(Minisign, AgreesWithTheToolOnGoodTamperedAndWrongKeySignatures) {
  struct Case {
    const char* what;
    bool legacy;
    const Signer* key;                       // the key the signature is checked with
    std::function<void()> tamper;            // changes the package or the signature file
    std::string error;                       // ours; empty = valid
  };
  const fs::path sig = Signer::sig_file(package);
  auto edit_sig_line = [&](int line, const std::string& replacement) {
    std::istringstream in(read_file(sig));
    std::string out, l;
    for (int i = 0; std::getline(in, l); ++i) out += (i == line ? replacement : l) + "\n";
    write_file(sig, out);
  };
  // The key id is no part of what is signed: the same other id in the signature and the key
  // (the last byte of the id, bytes 2 to 9 of each file's blob) still verifies.
  auto change_key_id = [](const fs::path& file) {
    std::string text = read_file(file);
    const size_t start = text.find('\n') + 1, end = text.find('\n', start);
    std::string blob = qv::base64_decode(text.substr(start, end - start)).value();
    blob[9] = static_cast<char>(blob[9] ^ 1);
    write_file(file, text.replace(start, end - start, qv::base64_encode(blob)));
  };
  const std::string original = read_file(package);
  const std::string key_file = read_file(signer.pub_file());
  const Case cases[] = {
      {"prehashed", false, &signer, [] {}, ""},
      {"legacy", true, &signer, [] {}, ""},
      {"package changed", false, &signer, [&] { write_file(package, original + "x"); },
       MINISIGN_VERIFICATION_FAILED},
      {"legacy, package changed", true, &signer, [&] { write_file(package, "x" + original); },
       MINISIGN_VERIFICATION_FAILED},
      {"trusted comment changed", false, &signer,
       [&] { edit_sig_line(2, "trusted comment: version:9.9.9"); }, MINISIGN_VERIFICATION_FAILED},
      {"other key", false, &other, [] {}, MINISIGN_WRONG_KEY},
      {"key id changed in the signature", false, &signer, [&] { change_key_id(sig); }, MINISIGN_WRONG_KEY},
      {"key id changed in the signature and the key", false, &signer,
       [&] { change_key_id(sig), change_key_id(signer.pub_file()); }, ""},
  };
  for (const auto& c : cases) {
    write_file(package, original);
    write_file(signer.pub_file(), key_file);
    signer.sign(package, "timestamp:1700000000\tversion:0.1.3", c.legacy);
    c.tamper();
    const bool tool = c.key->tool_verifies(package, sig);
    auto ours = verify_minisign(bytes_of(read_file(package)), qv::base64_encode(read_file(sig)),
                                c.key->public_key());
    EXPECT_EQ(ours.ok(), tool) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(ours.ok()) << c.what << ": " << ours.error();
      EXPECT_EQ(*ours, "timestamp:1700000000\tversion:0.1.3") << c.what;
    } else {
      ASSERT_FALSE(ours.ok()) << c.what;
      EXPECT_EQ(ours.error(), c.error) << c.what;
    }
  }
}

// The tool accepts a package signed for another version; we refuse it by its signed version.
TEST_F(Minisign, WrongVersionIsAValidSignatureThatTheVersionRuleRefuses) {
  const std::string signature = signer.sign(package, "timestamp:1\tversion:0.1.4");
  EXPECT_TRUE(signer.tool_verifies(package, Signer::sig_file(package)));
  auto comment = verify_minisign(bytes_of(read_file(package)), signature, signer.public_key());
  ASSERT_TRUE(comment.ok()) << comment.error();
  auto announced = qv::parse_semver("0.1.3").value();
  auto v = check_signed_version(*comment, announced);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(),
            "The update was signed for version 0.1.4 but the update endpoint announced version 0.1.3. "
            "The endpoint response may have been tampered with to force installing a different release.");
}

TEST(SignedVersion, FirstVersionFieldMustNameTheAnnouncedVersion) {
  const auto announced = qv::parse_semver("0.1.3-rc.1+b2").value();
  struct Case {
    const char* comment;
    bool ok;
  } cases[] = {
      {"timestamp:1\tfile:q.tar.gz\thashed", true},
      {"", true},
      {"version:0.1.3-rc.1+b2", true},
      {"timestamp:1\tversion:vv0.1.3-rc.1+b2", true},
      {"version:0.1.3-rc.1", false},  // build metadata counts
      {"version:0.1.3", false},
      {"version:0.1.3-rc.1+b2\tversion:0.0.1", true},  // the first field decides
      {"version:0.0.1\tversion:0.1.3-rc.1+b2", false},
      {"version:latest", false},  // not a version: compared as text
      {"xversion:0.0.1", true},   // a field that does not begin with "version:"
  };
  for (const auto& c : cases) EXPECT_EQ(check_signed_version(c.comment, announced).ok(), c.ok) << c.comment;
  auto err = check_signed_version("version:v0.2", announced);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().substr(0, 70), "The update was signed for version v0.2 but the update endpoint announc");
}

// Signature and key texts that are not what they must be, with their texts.
TEST_F(Minisign, MalformedSignaturesAndKeys) {
  const std::string good_sig = signer.sign(package, "version:0.1.3");
  const std::string key = signer.public_key();
  const std::string sig_file_text = qv::base64_decode(good_sig).value();
  std::istringstream lines(sig_file_text);
  std::string l0, l1, l2, l3;
  std::getline(lines, l0), std::getline(lines, l1), std::getline(lines, l2), std::getline(lines, l3);
  auto b64 = [](const std::string& s) { return qv::base64_encode(s); };
  auto blob_with_algorithm = [&](const char* alg) {
    std::string blob = qv::base64_decode(l1).value();
    blob.replace(0, 2, alg);
    return b64(l0 + "\n" + qv::base64_encode(blob) + "\n" + l2 + "\n" + l3 + "\n");
  };
  const std::string key_file = qv::base64_decode(key).value();
  const std::string key_line = key_file.substr(key_file.find('\n') + 1, 56);
  std::string key_blob = qv::base64_decode(key_line).value();
  key_blob.replace(0, 2, "ED");
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    std::string error;
  } cases[] = {
      {"signature not Base64", "c2ln!", key, "Invalid symbol 33, offset 4."},
      {"signature of a wrong length", "c2lnb", key, "Invalid input length: 5"},
      {"signature not text", b64("\xff\xfe bad"), key, ""},
      {"three lines", b64(l0 + "\n" + l1 + "\n" + l2 + "\n"), key, MINISIGN_INVALID_ENCODING},
      {"no trusted comment prefix", b64(l0 + "\n" + l1 + "\ncomment: x\n" + l3 + "\n"), key,
       MINISIGN_INVALID_ENCODING},
      {"unknown algorithm", blob_with_algorithm("Xy"), key, MINISIGN_UNSUPPORTED_ALGORITHM},
      {"key without its padding", good_sig, "YQ", "Invalid padding"},
      {"key of another algorithm", good_sig, b64("untrusted comment: k\n" + qv::base64_encode(key_blob) + "\n"),
       MINISIGN_UNEXPECTED_ALGORITHM},
      {"key of a wrong size", good_sig, b64("untrusted comment: k\nRWQ=\n"), MINISIGN_INVALID_ENCODING},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(bytes_of(read_file(package)), c.signature, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.error.empty()) {
      // Quotes the signature text and asks for the ".sig" file.
      EXPECT_NE(r.error().find("`" + c.signature + "`"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("\".sig\" file"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

}  // namespace
