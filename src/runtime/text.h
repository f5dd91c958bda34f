#pragma once
// Text primitives shared by the runtime: UTF-8 checks, Unicode white-space trimming and
// environment reads that treat non-UTF-8 values as unset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Replaces every ill-formed sequence with U+FFFD so that outside text can go into string fields.
std::string to_valid_utf8(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes leading and trailing White_Space characters. `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Decodes the next code point of valid UTF-8 at `pos` and advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// ASCII lower-casing (environment switches are ASCII words).
std::string ascii_lower(std::string_view s);

// A decimal number with at most one leading "+": ASCII digits only, at least one, fitting an
// unsigned 64-bit value; nothing otherwise (no blanks, signs elsewhere, fractions or exponents).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// As parse_unsigned_decimal, but a leading "-" is allowed too and the value must fit a signed
// 64-bit value.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The value of an environment variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quor::runtime
