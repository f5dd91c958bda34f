#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace quor::sdk {

// "<label> failed: <message> (<code>)" for a reply carrying an Error; nullopt otherwise.
std::optional<std::string> sdk_error_text(std::string_view label, const quor::v1::Error* error);

// The error text for a voice reply without its call view ("<label> response missing call
// view"); nullopt when the view is there.
template <class View>
std::optional<std::string> require_call_view(std::string_view label, const View* view) {
  if (view != nullptr) return std::nullopt;
  return std::string(label) + " response missing call view";
}

// The same for transport session replies.
template <class View>
std::optional<std::string> require_transport_session_view(std::string_view label,
                                                          const View* view) {
  if (view != nullptr) return std::nullopt;
  return std::string(label) + " response missing transport session view";
}

}  // namespace quor::sdk
