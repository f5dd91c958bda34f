#pragma once
// What the invocation paths share around their admission stages: the refusals of the rate
// limit, placement, policy and circuit stages, the simulated-failure switch, and the readings of
// a request that every path makes the same way.

#include <google/protobuf/map.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace quor::runtime::admission {
struct RateDecision;
}  // namespace quor::runtime::admission

namespace quor::runtime::invocation {

using RequestMetadata = google::protobuf::Map<std::string, std::string>;

inline constexpr std::string_view kActionInvoke = "invoke";
inline constexpr std::string_view kActionInvokeStream = "invoke_stream";
inline constexpr std::string_view kSimulateFailureKey = "quor.simulate_failure";
// How many runtimes have forwarded the call; written by the hub that dispatches it.
inline constexpr std::string_view kHopCountKey = "quor.federation.hop_count";

// "QUOR_RATE_LIMITED", retryable.
v1::Error error_rate_limited();
// "QUOR_NO_NODE_AVAILABLE", retryable.
v1::Error error_no_node_available();
// "QUOR_POLICY_DENIED", not retryable.
v1::Error error_policy_denied();
// "QUOR_CIRCUIT_OPEN", retryable.
v1::Error error_circuit_open();
// "QUOR_SIMULATED_FAILURE", retryable.
v1::Error error_simulated_failure();

// The limiter's figures as a reply reports them.
v1::RateLimitInfo rate_limit_info(const admission::RateDecision& decision);

// The hop count a forwarding runtime put on the call: absent, empty, a lone sign, a non-digit or
// a value beyond 32 bits count 0.
std::uint32_t federation_hop_count(const RequestMetadata& metadata);

// Removes every entry whose key begins with "quor.federation.": clients cannot pose as a hop.
void remove_federation_metadata(RequestMetadata& metadata);

// True when "quor.simulate_failure" holds 1, on, yes or true (trimmed, any letter case).
bool simulated_failure_requested(const RequestMetadata& metadata);

// The envelope's priority when it is 1 to 5, else 3 (also without an envelope).
std::int32_t placement_priority(const v1::Envelope* envelope);

// A target's lowest acceptable trust level: 0 means 2.
std::int32_t placement_min_trust(std::int32_t min_trust_level);

// The parallelism a call runs or reports: `requested` when it is 1 to the limit, else the
// limit, which is at least 1.
std::uint32_t effective_parallelism(std::int64_t requested, std::uint32_t limit);

}  // namespace quor::runtime::invocation
