// The walk behind wire_check, with what decode_checked needs to know about the bytes besides
// whether they are well formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/wire_check.h"
#include "wire/wire_plan.h"

namespace quor::wire::detail {

// The nesting budget of the outermost message of a frame.
inline constexpr std::uint32_t request_budget = 100;

struct WalkResult {
  std::optional<DecodeError> error;
  // Some field was skipped as unknown, so a parsed copy holds unknown fields to drop.
  bool saw_unknown = false;
  // A key or length prefix is longer than 5 bytes: valid for us, but protobuf's parser refuses
  // such prefixes, so the bytes must be rewritten in shortest form before it reads them.
  bool overlong_prefix = false;
};

WalkResult walk(const MessagePlan& plan, std::string_view bytes);

}  // namespace quor::wire::detail
