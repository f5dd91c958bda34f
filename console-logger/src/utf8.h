#pragma once
// UTF-8 decoding for the logger (the logger stands alone and cannot use the runtime's helpers).

#include <cstddef>
#include <string_view>

namespace quor::logger::detail {

// Length of the well-formed UTF-8 sequence that starts at `pos` (1 to 4), or 0 when the bytes
// there are not one (overlong, surrogate, above U+10FFFF, truncated or a stray byte).
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);

}  // namespace quor::logger::detail
