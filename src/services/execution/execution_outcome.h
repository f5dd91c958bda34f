#pragma once
// The result of one ability execution, as the command path and the built-in handlers give it.

#include <cstdint>
#include <optional>
#include <string>

#include "quor/v1/common.pb.h"

namespace quor::runtime::execution {

// Invocation states of an outcome.
inline constexpr std::uint32_t kOutcomeCompleted = 5;
inline constexpr std::uint32_t kOutcomeFailed = 6;

struct ExecutionOutcome {
  std::string output;
  std::uint32_t state = kOutcomeCompleted;
  // Present exactly when the state is failed.
  std::optional<v1::Error> error;
};

}  // namespace quor::runtime::execution
