#pragma once

#include <string>
#include <string_view>

namespace quor::sdk {

bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters from UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` in double quotes, with quotes, backslashes and control characters escaped as gRPC
// status texts and reader messages show them ("\n", "\0", "\u{1b}").
std::string debug_quoted(std::string_view text);

}  // namespace quor::sdk
