#include "services/invocation/idempotency_slots.h"

namespace quor::runtime::invocation {

void idempotency_index_remove_if(RuntimeState& state, const std::string& slot_key,
                                 const std::string& invocation_id) {
  const bool removed =
      !invocation_id.empty() &&
      state.idempotency_index
          .erase_if(slot_key, [&](const std::string& v) { return v == invocation_id; })
          .has_value();
  state.idempotency_counters[removed ? kIndexCompareDeleteSuccess : kIndexCompareDeleteSkipped]
      .fetch_add(1, std::memory_order_relaxed);
}

void idempotency_fingerprint_remove_if(RuntimeState& state, const std::string& slot_key,
                                       const std::string& invocation_id) {
  if (invocation_id.empty()) return;
  state.idempotency_fingerprints.erase_if(
      slot_key, [&](const std::string& v) { return v == invocation_id; });
}

void idempotency_inflight_remove_if(RuntimeState& state, const std::string& slot_key,
                                    const std::string& invocation_id) {
  if (invocation_id.empty()) return;
  state.idempotency_inflight.erase_if(
      slot_key, [&](const IdempotencyInflight& v) { return v.invocation_id == invocation_id; });
  idempotency_inflight_key_remove_if(state, slot_key, invocation_id);
}

void idempotency_inflight_key_remove_if(RuntimeState& state, const std::string& slot_key,
                                        const std::string& invocation_id) {
  if (invocation_id.empty()) return;
  state.idempotency_inflight_keys.erase_if(
      slot_key, [&](const std::string& v) { return v == invocation_id; });
}

}  // namespace quor::runtime::invocation
