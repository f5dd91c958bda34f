/*
 * Validates UTF-8 one sequence at a time. utf8_sequence_length decides the length of the sequence
 * at a position from its lead byte and the range allowed for the second byte. is_valid_utf8 steps
 * through the whole string with it and stops at the first position that yields 0.
 */
#include "utf8.h"

namespace quor::logger::detail {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  // Bytes are read relative to pos, so `pos` must be below s.size(); byte(0) is read with no
  // further check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range excludes overlongs (E0, F0), surrogates (ED) and > U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they only begin overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is checked against the bytes left before any byte past the lead is read, so a
  // truncated sequence is refused without reading past the end.
  if (left < length) return 0;
  // For example, F4 90 80 80 would be above U+10FFFF; it is refused here because 90 is above the
  // high bound of 8F.
  if (byte(1) < low || byte(1) > high) return 0;
  // The third and fourth bytes only need the continuation form 10xxxxxx.
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t length = utf8_sequence_length(s, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace quor::logger::detail
