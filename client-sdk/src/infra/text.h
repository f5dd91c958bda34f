#pragma once

#include <string_view>

namespace quor::sdk {

bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters from UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quor::sdk
