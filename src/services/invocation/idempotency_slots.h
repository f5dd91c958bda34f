#pragma once
// Compare-and-delete operations on the idempotency registries: each removes its entry only while
// it still refers to the given invocation, so a slot taken over by a newer invocation survives.

#include <string>

#include "services/invocation/invocation_state.h"

namespace quor::runtime::invocation {

// Outcome kinds counted in InvocationState::idempotency_counters and per tenant in slo_counters.
inline constexpr std::size_t kLookupIndexHit = 0;  // "idempotency_lookup_index_hits_total"
inline constexpr std::size_t kLookupFingerprintHit =
    1;                                                // "idempotency_lookup_fingerprint_hits_total"
inline constexpr std::size_t kLookupInflightHit = 2;  // "idempotency_lookup_inflight_hits_total"
inline constexpr std::size_t kLookupNotFound = 3;     // "idempotency_lookup_not_found_total"
inline constexpr std::size_t kLookupExpired =
    4;  // "idempotency_lookup_expired_window_rejected_total"
inline constexpr std::size_t kIndexCompareDeleteSuccess =
    5;  // "idempotency_index_compare_delete_success_total"
inline constexpr std::size_t kIndexCompareDeleteSkipped =
    6;  // "idempotency_index_compare_delete_skipped_total"

// Counts one lookup or removal outcome, for the process and for the tenant of `slot_key` (see
// scope_tenant in idempotency.h); a scope without tenant counts for the process only. At most
// 1024 tenants keep counters; the oldest are dropped first.
void count_idempotency_outcome(InvocationState& state, const std::string& slot_key,
                               std::size_t kind);

void idempotency_index_remove_if(InvocationState& state, const std::string& slot_key,
                                 const std::string& invocation_id);
// Also removes the fingerprint key index entry under the same slot.
void idempotency_fingerprint_remove_if(InvocationState& state, const std::string& slot_key,
                                       const std::string& invocation_id);
void idempotency_inflight_remove_if(InvocationState& state, const std::string& slot_key,
                                    const std::string& invocation_id);
void idempotency_inflight_key_remove_if(InvocationState& state, const std::string& slot_key,
                                        const std::string& invocation_id);

}  // namespace quor::runtime::invocation
