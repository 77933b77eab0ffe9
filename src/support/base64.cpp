/*
 * Encodes bytes three at a time into four alphabet symbols and pads a short last group with "=".
 * The decoder reads every group but the last strictly through the decode table. It then checks the
 * last group's symbols, padding and unused low bits on their own, so it rejects any text that the
 * encoder would not have produced.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace qv {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Each byte maps to its 6-bit value; every byte outside the alphabet, "=" included, maps to
// kInvalid.
constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

Error invalid_symbol(size_t offset, uint8_t byte) {
  return make_error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes pack into 24 bits, which split high to low into four 6-bit indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two symbols and "=="; two bytes give three symbols and "=". For example,
  // 0x4D gives n = 0x4D0000, so indices 19 and 16 become "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : kPad;
    out += kPad;
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const size_t len = text.size();
  std::string out;
  if (len == 0) return out;
  out.reserve(len / 4 * 3);

  // Every group before the last must hold four symbols of the alphabet; the last group
  // (up to four bytes) may end in padding.
  const size_t tail = len % 4 == 0 ? len - 4 : len - len % 4;
  // The last group starts at tail: text of length 8 has tail 4, and text of length 6 also has tail
  // 4, which leaves two symbols without padding.
  for (size_t i = 0; i < tail; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      const uint8_t v = kDecode[b];
      if (v == kInvalid) return invalid_symbol(i + k, b);
      n = n << 6 | v;
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  uint32_t n = 0;
  size_t symbols = 0, pads = 0, first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; tail + k < len; ++k) {
    const auto b = static_cast<uint8_t>(text[tail + k]);
    if (b == kPad) {
      // Padding may only follow the second or third symbol of a group.
      if (k < 2) return invalid_symbol(tail + k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding: the padding was misplaced.
    if (pads > 0) return invalid_symbol(tail + first_pad, kPad);
    const uint8_t v = kDecode[b];
    if (v == kInvalid) return invalid_symbol(tail + k, b);
    n = n << 6 | v;
    last_symbol = b;
    ++symbols;
  }
  // One symbol carries only 6 bits, less than a whole byte.
  if (symbols < 2) return make_error("Invalid input length: " + std::to_string(tail + symbols));
  // Unpadded "QQ" has 2 symbols and 0 pads, so it fails here.
  if ((symbols + pads) % 4 != 0) return make_error("Invalid padding");

  // 2 symbols carry 1 byte (4 spare bits), 3 carry 2 bytes (2 spare bits), 4 carry 3.
  const size_t bytes = symbols * 6 / 8;
  // For 3 symbols, 18 bits make 2 bytes with 2 spare bits, which must be zero.
  const size_t spare = symbols * 6 - bytes * 8;
  if (n & ((1u << spare) - 1)) {
    return make_error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(tail + symbols - 1) + ".");
  }
  n >>= spare;
  // Bytes come out high first.
  for (size_t k = bytes; k-- > 0;) out += static_cast<char>((n >> (8 * k)) & 0xFF);
  return out;
}

}  // namespace qv
