#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/result_envelope.h"

namespace quor::bridge {

inline constexpr const char* kPanicText = "spindrel bridge panic";

// Runs one export body and writes its answer; any fault inside becomes the panic answer, so
// nothing unwinds into the host.
template <class Body>
char* run_guarded(Body&& body) noexcept {
  try {
    return encode_response_c_string(std::forward<Body>(body)());
  } catch (...) {
  }
  try {
    return encode_response_c_string(error_response(kPanicText));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace quor::bridge
