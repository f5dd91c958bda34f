#pragma once
// Bytes written as hexadecimal in test vectors: "08 96 01" or "089601"; spaces are for reading
// only. A malformed literal throws, so a typo in a vector fails its test instead of passing
// other bytes.

#include <stdexcept>
#include <string>
#include <string_view>

namespace quor::testing {

inline std::string unhex(std::string_view text) {
  auto nibble = [text](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit in \"" + std::string(text) + "\"");
  };
  std::string out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<char>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  if (high >= 0)
    throw std::invalid_argument("odd number of hex digits in \"" + std::string(text) + "\"");
  return out;
}

}  // namespace quor::testing
