/*
 * Checks, trims and quotes UTF-8 text. `is_valid_utf8` checks each lead byte, the length and the
 * continuation bytes itself. It then uses `decode_at`, which decodes without checking, to reject
 * overlong forms, surrogates and values past U+10FFFF. `trim_unicode_whitespace` decodes forward
 * from the start and backward from the end until it meets a code point outside `is_white_space`.
 * `debug_quoted` escapes byte by byte without decoding.
 */
#include "infra/text.h"

#include <string>

#include <cstdint>

namespace quor::sdk {
namespace {

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at `pos` of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  // The length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0
  // three, otherwise four.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len && pos + i < text.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    // 0xC0 and 0xC1 only start overlong two-byte forms, and leads above 0xF4 exceed U+10FFFF, so
    // both fail here.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (!is_continuation(static_cast<unsigned char>(bytes[i + k]))) return false;
    }
    char32_t c;
    decode_at(bytes, i, c);
    // E0 80 80 decodes to 0, which is below 0x800, so it fails as overlong; ED A0 80 decodes to
    // U+D800, a surrogate.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t len = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    char32_t c;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 0x0F]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace quor::sdk
