// Byte buffers: large ones are mappings of their own; every size keeps its bytes through
// growth, copies and shrinking, across the size where the kind of memory changes.
#include <gtest/gtest.h>

#include <cstdint>

#include "support/bytes.h"

namespace qv {
namespace {

void fill(Bytes& b, std::uint8_t seed) {
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
}

bool holds(const Bytes& b, std::uint8_t seed, std::size_t n) {
  if (b.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(i * 13 + seed)) return false;
  }
  return true;
}

TEST(Bytes, KeepTheirBytesAcrossTheLargeBufferSize) {
  constexpr std::size_t L = detail::LARGE_BUFFER;
  for (std::size_t size : {std::size_t(0), std::size_t(1), L - 1, L, L + 1, std::size_t(16u << 20) + 5}) {
    Bytes b(size);
    fill(b, 3);
    if (size >= L) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % L, 0u) << size;  // huge-page aligned
    }
    Bytes copy = b;
    EXPECT_TRUE(holds(copy, 3, size)) << size;
    // Growing past the next size moves the bytes into new memory, a page at a time.
    for (int i = 0; i < 70000; ++i) b.push_back(static_cast<std::uint8_t>((size + i) * 13 + 3));
    EXPECT_TRUE(holds(b, 3, size + 70000)) << size;
    b.resize(size / 2);
    b.shrink_to_fit();
    EXPECT_TRUE(holds(b, 3, size / 2)) << size;
    Bytes moved = std::move(copy);
    EXPECT_TRUE(holds(moved, 3, size)) << size;
  }
}

}  // namespace
}  // namespace qv
