/*
 * Renders a status as one line of text. `status_code_name` turns the numeric code into its name.
 * `render_status` then appends the message quoted by `debug_quoted`, each detail byte as a decimal
 * number and each metadata pair as two quoted strings, in the order given.
 */
#include "infra/status_text.h"

#include <array>

#include "infra/text.h"

namespace quor::sdk {

std::string status_code_name(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Negative or too large codes, such as -1 or 17, read "Unknown", the same text as code 2.
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "Unknown";
  return kNames[static_cast<std::size_t>(code)];
}

std::string render_status(int code, std::string_view message, std::string_view details,
                          const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string out =
      "status: " + status_code_name(code) + ", message: " + debug_quoted(message) + ", details: [";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    // The unsigned cast makes byte 0xFF read 255, not -1, so the bytes 0x01 0xFF give [1, 255].
    out += std::to_string(static_cast<unsigned char>(details[i]));
  }
  out += "], metadata: MetadataMap { headers: {";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(metadata[i].first) + ": " + debug_quoted(metadata[i].second);
  }
  out += "} }";
  return out;
}

}  // namespace quor::sdk
