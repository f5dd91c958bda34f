#include "common/base64.h"

#include <array>
#include <cstdint>

namespace quor::bridge {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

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
  const std::size_t tail_start = text.size() - (remainder == 0 ? 4 : remainder);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < tail_start; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint8_t value = kTable[byte];
    if (value == kInvalid) return invalid_symbol(i, byte);
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }

  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  std::uint32_t tail = 0;
  for (std::size_t i = tail_start; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == kPad) {
      if (i - tail_start < 2) return invalid_symbol(i, byte);
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(first_padding, kPad);
    std::uint8_t value = kTable[byte];
    if (value == kInvalid) return invalid_symbol(i, byte);
    last_symbol = byte;
    tail = (tail << 6) | value;
    ++symbols;
  }
  if (symbols < 2) {
    return Expected<std::string>::failure("Invalid input length: " +
                                          std::to_string(tail_start + symbols));
  }
  if ((symbols + padding) % 4 != 0) return Expected<std::string>::failure("Invalid padding");
  const std::size_t tail_bytes = symbols * 6 / 8;
  const int unused_bits = static_cast<int>(symbols * 6 - tail_bytes * 8);
  if ((tail & ((1u << unused_bits) - 1)) != 0) {
    return Expected<std::string>::failure("Invalid last symbol " + std::to_string(last_symbol) +
                                          ", offset " + std::to_string(tail_start + symbols - 1) +
                                          ".");
  }
  tail >>= unused_bits;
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
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(n >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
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
