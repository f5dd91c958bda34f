// Rewrites checked bytes with every key and length prefix in its shortest form. Protobuf's
// parser refuses prefixes longer than 5 bytes, which our rules accept as any varint of up to 10.
#pragma once

#include <string>
#include <string_view>

#include "wire/wire_plan.h"

namespace quor::wire::detail {

// `checked` must have passed the walk for `plan`; the result means the same to protobuf's parser.
std::string canonical_form(const MessagePlan& plan, std::string_view checked);

}  // namespace quor::wire::detail
