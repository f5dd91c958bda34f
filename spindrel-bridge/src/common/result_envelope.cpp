/*
 * Carries data across the boundary with the host: C string arguments come in as checked UTF-8
 * copies, and answers go out as JSON objects with an "ok" flag, written into malloc'ed C strings.
 * Reply payloads are offered as base64, parsed JSON and UTF-8, and optional texts are trimmed so
 * that blank means absent.
 */
#include "common/result_envelope.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/base64.h"
#include "infra/text.h"

namespace quor::bridge {
namespace {

// Returns nullptr when malloc fails; the extra byte holds the terminating NUL.
char* copy_to_host(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

Expected<std::string> read_c_string_arg(std::string_view name, const char* text) {
  if (text == nullptr) return Expected<std::string>::failure(std::string(name) + " is null");
  // Reads up to the first NUL, so an argument can never carry an embedded NUL.
  std::string_view bytes(text);
  if (!sdk::is_valid_utf8(bytes)) {
    return Expected<std::string>::failure(std::string(name) + " is not valid UTF-8");
  }
  return std::string(bytes);
}

nlohmann::json error_response(const std::string& text) { return error_response_owned(text); }

nlohmann::json error_response_owned(std::string text) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = false;
  out["error"] = std::move(text);
  return out;
}

nlohmann::json with_ok_true(nlohmann::json value) {
  if (value.is_object()) value["ok"] = true;
  return value;
}

char* encode_response_c_string(const nlohmann::json& value) {
  // Error texts may carry bytes from a peer; they are written with U+FFFD instead of failing.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The host reads the answer up to its first NUL, so a text holding one would be cut short; a
  // fixed error answer is sent instead.
  if (text.find('\0') != std::string::npos) {
    return copy_to_host(R"({"ok":false,"error":"invalid response encoding"})");
  }
  text.push_back('\0');
  auto* out = static_cast<char*>(std::malloc(text.size()));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  return out;
}

nlohmann::json decode_json_payload(std::string_view payload, std::string_view content_type) {
  if (payload.empty()) return nullptr;
  // An empty content type is parsed anyway; otherwise its lower-cased form must contain "json"
  // anywhere, so "application/grpc+json" passes and "text/plain" gives null.
  if (!content_type.empty()) {
    std::string lowered(content_type);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    if (lowered.find("json") == std::string::npos) return nullptr;
  }
  // Parsed without exceptions; a payload that is not JSON gives null, just as an empty one does
  // and as the payload "null" itself does.
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

void put_result_renderings(nlohmann::json& out, std::string_view result,
                           std::string_view content_type) {
  out["result_base64"] = encode_base64_standard(result);
  out["result_json"] = decode_json_payload(result, content_type);
  out["result_utf8"] = sdk::is_valid_utf8(result) ? nlohmann::json(result) : nlohmann::json();
}

std::optional<std::string> normalize_optional_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = sdk::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

nlohmann::json json_optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

nlohmann::json json_text(const std::string& text) { return text; }

}  // namespace quor::bridge
