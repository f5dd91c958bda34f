#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace quor::bridge {

// Strict standard base64 (RFC 4648 alphabet, canonical "=" padding, zero unused bits). A refusal
// gives the reason text: "Invalid symbol <byte>, offset <i>.", "Invalid input length: <n>",
// "Invalid last symbol <byte>, offset <i>." or "Invalid padding".
Expected<std::string> decode_base64_standard(std::string_view text);

// Standard base64 with "=" padding.
std::string encode_base64_standard(std::string_view bytes);

}  // namespace quor::bridge
