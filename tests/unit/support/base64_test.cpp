/*
 * Checks qv::base64_encode and qv::base64_decode on the standard alphabet with padding. It covers
 * known vectors, a round trip at every length from 0 to 69 bytes, and inputs the decoder refuses,
 * each matched against its exact error text.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char *plain, *encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(qv::base64_encode(c.plain), c.encoded);
    auto back = qv::base64_decode(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded << ": " << back.error();
    EXPECT_EQ(*back, c.plain);
  }
  // The explicit length of 3 keeps the trailing zero byte, and the output uses '+' and '/', symbol
  // values 62 and 63.
  EXPECT_EQ(qv::base64_encode(std::string("\xFB\xFF\x00", 3)), "+/8A");
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string text = qv::base64_encode(bytes);
    // Output takes four symbols per started group of three bytes; for n = 4, (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(qv::base64_decode(text).value(), bytes) << n;
  }
}

// A length of 1 modulo 4 is a length error, while 2 or 3 is a padding error. Other failures name
// the byte and its offset, such as '=' (61) at offset 2 in "Zg===". In "Zh==" the 'h' leaves low
// bits set that one byte cannot hold, so it is refused as the last symbol.
TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"A", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},   // the URL-safe alphabet is not this one
      {"Zm9v\n", "Invalid symbol 10, offset 4."},  // no line breaks
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = qv::base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
