#pragma once
// A value or the error that refused it: the result shape of the security checks.

#include <memory>

#include "quor/v1/common.pb.h"

namespace quor::runtime::security {

template <typename T>
struct Checked {
  T value{};
  std::unique_ptr<v1::Error> error;
  bool ok() const noexcept { return error == nullptr; }
};

// Every error of the security checks is final for its request and carries no context.
inline std::unique_ptr<v1::Error> refuse(std::string_view code, std::string_view message) {
  auto error = std::make_unique<v1::Error>();
  error->set_code(std::string(code));
  error->set_message(std::string(message));
  error->set_retryable(false);
  return error;
}

}  // namespace quor::runtime::security
