/*
 * Strict standard base64 decoding and encoding. The decoder splits the text into a body of whole
 * quads, decoded three bytes at a time, and a last group that alone may hold padding. It refuses a
 * bad symbol at its first offset, too few symbols, padding in the wrong place or length, and
 * nonzero leftover bits in the last symbol. The encoder always pads its output to a multiple of
 * four, so its output is accepted by the decoder.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace quor::bridge {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Each alphabet character maps to its value 0–63 and every other byte to kInvalid. Because valid
// values stay below 0x80, one OR of a quad's four values flags any bad symbol in that quad.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kTable = make_table();

Expected<std::string> invalid_symbol(std::size_t offset, unsigned char byte) {
  return Expected<std::string>::failure("Invalid symbol " + std::to_string(byte) + ", offset " +
                                        std::to_string(offset) + ".");
}

}  // namespace

Expected<std::string> decode_base64_standard(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  // Every quad but the last decodes whole; the last (possibly short) one carries the padding.
  const std::size_t remainder = text.size() % 4;
  // With 10 characters the remainder is 2, so the tail starts at 8; with 8 characters it starts at
  // 4, so the last full quad becomes the tail.
  const std::size_t tail_start = text.size() - (remainder == 0 ? 4 : remainder);
  // Whole quads decode three bytes at a time through a small block that is appended when full;
  // a quad with a bad symbol is looked at again in order so that the first bad one is named.
  out.reserve(tail_start / 4 * 3 + 3);
  constexpr std::size_t kBlock = 3 * 1024;
  char block[kBlock];
  std::size_t filled = 0;
  for (std::size_t i = 0; i < tail_start; i += 4) {
    const auto* quad = reinterpret_cast<const unsigned char*>(text.data() + i);
    const std::uint32_t a = kTable[quad[0]];
    const std::uint32_t b = kTable[quad[1]];
    const std::uint32_t c = kTable[quad[2]];
    const std::uint32_t d = kTable[quad[3]];
    // Cheap test first; only a flagged quad is scanned symbol by symbol to find the first bad
    // offset.
    if (((a | b | c | d) & 0x80) != 0) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (kTable[quad[k]] == kInvalid) return invalid_symbol(i + k, quad[k]);
      }
    }
    // Four 6-bit values make 24 bits, split into three bytes from high to low.
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    block[filled] = static_cast<char>(bits >> 16);
    block[filled + 1] = static_cast<char>((bits >> 8) & 0xFF);
    block[filled + 2] = static_cast<char>(bits & 0xFF);
    filled += 3;
    if (filled == kBlock) {
      out.append(block, filled);
      filled = 0;
    }
  }
  // Flushes whatever partial block is left after the loop; it may be empty.
  out.append(block, filled);

  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  std::uint32_t tail = 0;
  for (std::size_t i = tail_start; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == kPad) {
      // Padding in the first two places of the tail is a bad symbol; for "A===" the error names
      // the first "=".
      if (i - tail_start < 2) return invalid_symbol(i, byte);
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // A symbol after padding is reported at the first "=" offset, not at the symbol itself.
    if (padding > 0) return invalid_symbol(first_padding, kPad);
    std::uint8_t value = kTable[byte];
    if (value == kInvalid) return invalid_symbol(i, byte);
    last_symbol = byte;
    tail = (tail << 6) | value;
    ++symbols;
  }
  // One symbol holds only six bits, which cannot form a byte; the reported length counts symbols
  // and leaves out padding.
  if (symbols < 2) {
    return Expected<std::string>::failure("Invalid input length: " +
                                          std::to_string(tail_start + symbols));
  }
  // Symbols plus padding must fill the group, so unpadded input such as "QQ" fails here.
  if ((symbols + padding) % 4 != 0) return Expected<std::string>::failure("Invalid padding");
  // Two symbols give 12 bits, so 1 byte with 4 unused bits; three give 18 bits, so 2 bytes with 2
  // unused; four give 3 bytes with none unused.
  const std::size_t tail_bytes = symbols * 6 / 8;
  const int unused_bits = static_cast<int>(symbols * 6 - tail_bytes * 8);
  // Unused bits must be zero: "QQ==" decodes to "A", while "QR==" leaves a 1 in the low 4 bits and
  // is refused.
  if ((tail & ((1u << unused_bits) - 1)) != 0) {
    return Expected<std::string>::failure("Invalid last symbol " + std::to_string(last_symbol) +
                                          ", offset " + std::to_string(tail_start + symbols - 1) +
                                          ".");
  }
  tail >>= unused_bits;
  // Bytes are emitted from the most significant end, matching their order in the text.
  for (std::size_t k = tail_bytes; k > 0; --k) {
    out.push_back(static_cast<char>((tail >> ((k - 1) * 8)) & 0xFF));
  }
  return out;
}

std::string encode_base64_standard(std::string_view bytes) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole 3-byte groups become four symbols each, taking 6 bits at a time from the top.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(n >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and "==" ("A" becomes "QQ=="); two leftover bytes give
  // three symbols and "=".
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 0x3F]);
    out.push_back(alphabet[(n >> 12) & 0x3F]);
    out.push_back(rest == 2 ? alphabet[(n >> 6) & 0x3F] : kPad);
    out.push_back(kPad);
  }
  return out;
}

}  // namespace quor::bridge
