/*
 * Formats a reply's business Error as "<label> failed: <message> (<code>)", or nullopt when there
 * is none.
 */
#include "infra/errors.h"

namespace quor::sdk {

std::optional<std::string> sdk_error_text(std::string_view label, const quor::v1::Error* error) {
  if (error == nullptr) return std::nullopt;
  return std::string(label) + " failed: " + error->message() + " (" + error->code() + ")";
}

}  // namespace quor::sdk
