#pragma once
// One JSON document read from outside text, with a nesting limit checked before parsing (the
// reader and the writer recurse once per level, so unbounded nesting could exhaust the stack).

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace quor::runtime {

inline constexpr std::size_t kMaxJsonNesting = 128;

// True when no array or object in `text` lies deeper than `limit` (brackets inside strings do
// not count).
bool nesting_within(std::string_view text, std::size_t limit);

// Reads one whole JSON document (JSON white space around it allowed) into `doc`; false with the
// reader's error text otherwise.
bool read_json(std::string_view text, nlohmann::json& doc, std::string& error);

}  // namespace quor::runtime
