#pragma once
// What tool calls and skill tasks share about the result of a run: its content types, its two
// end states and the errors of a run that gave no result of its own.

#include <cstdint>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace quor::runtime::interop {

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kOctets = "application/octet-stream";
inline constexpr std::uint32_t kCompleted = 5;
inline constexpr std::uint32_t kFailed = 6;

// A failed run that reported no error: QUOR_CAPABILITY_EXECUTION_FAILED, retryable.
v1::Error error_run_failed();

// A streamed run that ended without its final event: QUOR_CAPABILITY_EXECUTION_FAILED,
// retryable.
v1::Error error_run_cut_short();

}  // namespace quor::runtime::interop
