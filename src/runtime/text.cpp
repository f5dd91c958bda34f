/*
 * UTF-8 validation and repair, Unicode white-space trimming, ASCII lower-casing, strict decimal
 * parsing and environment reads. utf8_sequence_length is the one check behind is_valid_utf8 and
 * to_valid_utf8. next_code_point decodes without checking, so trim_unicode needs valid input.
 * parse_signed_decimal handles the sign and leaves digits and overflow to parse_unsigned_decimal.
 */
#include "runtime/text.h"

#include <cstdlib>
#include <limits>

namespace quor::runtime {

namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // lo and hi narrow the second byte: after E0 and F0 they reject overlong forms, after ED
  // surrogates, after F4 values past U+10FFFF. C0, C1, bytes from F5 and stray continuation bytes
  // are never lead bytes. Example: E0 80 80 fails because 0x80 is below 0xA0.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // Each rejected byte is replaced on its own, so a truncated E2 82 becomes two U+FFFD: one
      // for the lead byte, one for the stray continuation byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Length comes from the lead byte alone, and the mask keeps its payload bits; e.g. C3 A9 gives
  // (0x03 << 6) | 0x29 = U+00E9. pos must be below s.size() and always advances by the full
  // length.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && pos + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  }
  pos += len;
  return c;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  // Continuation bytes match 10xxxxxx, and the step back never passes begin. An all-white-space
  // string leaves begin at the end, so this loop does not run and the result is empty.
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_unicode_whitespace(next_code_point(s, probe))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Only one '+' is dropped, so "++5" fails on the second. Leading zeros are accepted ("007" is
  // 7). "18446744073709551616" overflows on the last add and gives nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // "-+5" is not a number.
  if (negative && text.starts_with('+')) return std::nullopt;
  const auto magnitude = parse_unsigned_decimal(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  // Example: "-9223372036854775808" has magnitude kMax + 1, which passes; 0 minus it in uint64 is
  // 2^63, which converts to the smallest int64.
  if (*magnitude > kMax + 1) return std::nullopt;
  // Negated in unsigned arithmetic, which also reaches the smallest value.
  return static_cast<std::int64_t>(0 - *magnitude);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  // Text that is not valid UTF-8 is reported the same way as an unset variable.
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace quor::runtime
