#pragma once
// The circuit breakers: one per (node, capability) scope, opened by a run of failures, reopened
// for one probe at a time after a pause, and closed again by successful probes. Callers ask
// `circuit_check` just before executing an admitted call and report its end with exactly one of
// `circuit_record_success` / `circuit_record_failure`.

#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace quor::runtime {

struct RuntimeContext;
struct RuntimeState;

namespace admission {

// Circuit states.
inline constexpr std::uint32_t kCircuitClosed = 1;
inline constexpr std::uint32_t kCircuitOpen = 2;
inline constexpr std::uint32_t kCircuitHalfOpen = 3;

// The node id, the unit separator (0x1F) and the first non-empty of `name` and `fallback`, or
// "default" when both are empty.
std::string circuit_scope(std::string_view node_id, std::string_view name,
                          std::string_view fallback);

// Nothing when the call may proceed; the breaker's status when it is refused. A breaker that has
// been open for the open duration admits this call as its probe. A half-open breaker whose probe
// never reported grants a new probe once the open duration has passed again, so it cannot stick.
std::optional<v1::CircuitBreakerStatus> circuit_check(const RuntimeContext& ctx,
                                                      std::string_view node_id,
                                                      std::string_view name,
                                                      std::string_view fallback);

void circuit_record_success(const RuntimeContext& ctx, std::string_view node_id,
                            std::string_view name, std::string_view fallback);

void circuit_record_failure(const RuntimeContext& ctx, std::string_view node_id,
                            std::string_view name, std::string_view fallback);

// The breaker's status; a scope without an entry is closed with zero counts and times.
v1::CircuitBreakerStatus circuit_snapshot(const RuntimeState& state, std::string_view node_id,
                                          std::string_view name, std::string_view fallback);

}  // namespace admission
}  // namespace quor::runtime
