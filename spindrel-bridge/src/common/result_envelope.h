#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace quor::bridge {

// Copies a host C string argument; fails with "<name> is null" or "<name> is not valid UTF-8".
Expected<std::string> read_c_string_arg(std::string_view name, const char* text);

nlohmann::json error_response(const std::string& text);
nlohmann::json error_response_owned(std::string text);

// Sets "ok": true on an object; any other value passes unchanged.
nlohmann::json with_ok_true(nlohmann::json value);

// Writes the value as compact JSON into a malloc'ed, NUL-terminated text owned by the host.
char* encode_response_c_string(const nlohmann::json& value);

// A reply payload as JSON when its content type allows it; null otherwise.
nlohmann::json decode_json_payload(std::string_view payload, std::string_view content_type);

// Adds a reply's result bytes to `out` three ways: "result_base64", "result_json" (as
// `decode_json_payload` reads it) and "result_utf8" (null when the bytes are not UTF-8).
void put_result_renderings(nlohmann::json& out, std::string_view result,
                           std::string_view content_type);

// Trimmed of Unicode white space; an empty result becomes absent.
std::optional<std::string> normalize_optional_text(std::optional<std::string> text);
nlohmann::json json_optional_text(const std::optional<std::string>& text);
nlohmann::json json_text(const std::string& text);

}  // namespace quor::bridge
