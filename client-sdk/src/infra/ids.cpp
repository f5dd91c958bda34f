/*
 * Generates random version-4 UUID text, and request ids made of a label and such a UUID.
 */
#include "infra/ids.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace quor::sdk {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("system random source failed");
  }
  // These two lines set the standard version and variant bits. Byte 6 keeps its low nibble under
  // the version 4, so 0xAB becomes 0x4B. Byte 8 keeps its low six bits under the binary prefix 10,
  // so 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string new_request_id(std::string_view label) {
  return std::string(label) + "-" + new_uuid_v4();
}

}  // namespace quor::sdk
