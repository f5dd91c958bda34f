#include "infra/status_text.h"

#include <array>

namespace quor::sdk {
namespace {

std::string quoted(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 0x0F]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string status_code_name(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "Unknown";
  return kNames[static_cast<std::size_t>(code)];
}

std::string render_status(int code, std::string_view message, std::string_view details,
                          const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string out =
      "status: " + status_code_name(code) + ", message: " + quoted(message) + ", details: [";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(details[i]));
  }
  out += "], metadata: MetadataMap { headers: {";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(metadata[i].first) + ": " + quoted(metadata[i].second);
  }
  out += "} }";
  return out;
}

}  // namespace quor::sdk
