#pragma once
// Identifiers the runtime hands out.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::runtime {

// prefix + "-" + 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_prefixed_id(std::string_view prefix);

// prefix + "-" + a fresh version-4 UUID in its hyphenated form (8-4-4-4-12 lower-case hex
// digits), for the identifiers whose clients expect that form.
std::string new_hyphenated_id(std::string_view prefix);

std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

}  // namespace quor::runtime
