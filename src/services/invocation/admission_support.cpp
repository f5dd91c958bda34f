/*
 * Builds the error each admission refusal returns and copies the rate limiter's figures into a
 * reply. It also reads request metadata the same way for every invocation path: the forwarded hop
 * count, the simulated-failure switch and the federation entries stripped from client input.
 * Placement defaults are fixed here (priority 3, trust level 2), along with the clamping of
 * parallelism; the functions keep no state.
 */
#include "services/invocation/admission_support.h"

#include <algorithm>
#include <vector>

#include "services/admission/rate_limiter.h"
#include "services/capability/interop_descriptors.h"
#include "services/common/errors.h"

namespace quor::runtime::invocation {

namespace {

// Every metadata key starting with this text belongs to forwarding runtimes; the hop count key
// shares the prefix, so stripping removes it too.
constexpr std::string_view kFederationPrefix = "quor.federation.";

}  // namespace

v1::Error error_rate_limited() {
  return error_new("QUOR_RATE_LIMITED", "quota exhausted, retry after indicated delay", true);
}

v1::Error error_no_node_available() {
  return error_new("QUOR_NO_NODE_AVAILABLE", "no node available", true);
}

v1::Error error_policy_denied() {
  return error_new("QUOR_POLICY_DENIED", "invoke denied by policy decision", false);
}

v1::Error error_circuit_open() {
  return error_new("QUOR_CIRCUIT_OPEN", "circuit is open for node/capability scope", true);
}

v1::Error error_simulated_failure() {
  return error_new("QUOR_SIMULATED_FAILURE", "simulated failure for circuit-breaker testing", true);
}

v1::RateLimitInfo rate_limit_info(const admission::RateDecision& decision) {
  v1::RateLimitInfo info;
  info.set_quota_limit(decision.quota_limit);
  info.set_quota_remaining(decision.quota_remaining);
  info.set_reset_at_unix_ms(decision.reset_at_unix_ms);
  info.set_retry_after_ms(decision.retry_after_ms);
  return info;
}

// Parses strict decimal by hand: "+42" gives 42, while "4 2", "-1" or "4294967296" give 0.
// Checking after each digit keeps value at most 4294967295 before the next multiply, so value*10+9
// never overflows 64 bits.
std::uint32_t federation_hop_count(const RequestMetadata& metadata) {
  const auto it = metadata.find(std::string(kHopCountKey));
  if (it == metadata.end()) return 0;
  std::string_view text = it->second;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

void remove_federation_metadata(RequestMetadata& metadata) {
  // Collected first: erasing while walking a protobuf map invalidates the walk.
  std::vector<std::string> hop_keys;
  for (const auto& [key, value] : metadata) {
    if (key.starts_with(kFederationPrefix)) hop_keys.push_back(key);
  }
  for (const std::string& key : hop_keys) metadata.erase(key);
}

bool simulated_failure_requested(const RequestMetadata& metadata) {
  const auto it = metadata.find(std::string(kSimulateFailureKey));
  if (it == metadata.end()) return false;
  // Wraps the single entry in the capability layer's metadata type, so the same reading of
  // true-words applies as elsewhere.
  const capability::Metadata one{{it->first, it->second}};
  return capability::metadata_value_lower(one, kSimulateFailureKey);
}

std::int32_t placement_priority(const v1::Envelope* envelope) {
  if (envelope == nullptr) return 3;
  const std::int32_t priority = envelope->priority();
  return priority >= 1 && priority <= 5 ? priority : 3;
}

std::int32_t placement_min_trust(std::int32_t min_trust_level) {
  return min_trust_level == 0 ? 2 : min_trust_level;
}

// With limit 8, requested 0 or 12 gives 8 and 5 gives 5; a limit of 0 acts as 1.
std::uint32_t effective_parallelism(std::int64_t requested, std::uint32_t limit) {
  const std::uint32_t cap = std::max<std::uint32_t>(limit, 1);
  if (requested < 1 || requested > static_cast<std::int64_t>(cap)) return cap;
  return static_cast<std::uint32_t>(requested);
}

}  // namespace quor::runtime::invocation
