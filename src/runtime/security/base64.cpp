// Strict base64 codecs: one canonical text per byte string, so a signed or remembered text
// cannot be varied without changing what it decodes to.

#include <array>
#include <cstdint>

#include "runtime/security/crypto.h"

namespace quor::runtime::security {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built at compile time. Every byte value outside the alphabet maps to -1, which the decoder
// rejects.
constexpr std::array<std::int8_t, 256> reverse_of(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_of(kStandard);
constexpr auto kUrlSafeReverse = reverse_of(kUrlSafe);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes, e.g. 5 bytes reserve (7 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives 8 bits, written as two characters whose low 4 bits are zero. Two
  // leftover bytes give three characters whose low 2 bits are zero.
  if (rest == 1) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded text; refuses a character outside the alphabet, a dangling single character
// and non-zero bits in the unused tail of the last character.
std::optional<std::string> decode_unpadded(std::string_view text,
                                           const std::array<std::int8_t, 256>& reverse) {
  // A lone final character holds only 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t v = reverse[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Unsigned shifting discards old high bits harmlessly; only the low `bits` + 8 bits are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The 2 or 4 bits left unused must be zero, so each byte string has exactly one accepted text.
  // For example, two characters give 12 bits: one byte plus 4 bits that must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The text is non-empty and a multiple of 4 here, so index size-2 exists. A '=' left anywhere
    // else fails the alphabet lookup, e.g. "A===" strips two and then rejects the remaining '='.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardReverse);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

// '=' is outside this alphabet, so any padding is rejected.
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlSafeReverse);
}

}  // namespace quor::runtime::security
