/*
 * Refuses deeply nested JSON with a cheap bracket scan before handing the text to nlohmann::json,
 * so deep input never reaches the recursive parser; parse failures come back as the library's
 * message.
 */
#include "services/common/json_reader.h"

#include <nlohmann/json.hpp>

namespace quor::runtime {

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128, the 129th nested '[' or '{' outside a string fails. Unmatched closers
      // never take depth below zero, leaving malformed text for the parser to reject.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool read_json(std::string_view text, nlohmann::json& doc, std::string& error) {
  if (!nesting_within(text, kMaxJsonNesting)) {
    error = "recursion limit exceeded";
    return false;
  }
  try {
    doc = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace quor::runtime
