/*
 * Compare-and-delete removals on the four idempotency registries, plus the outcome counters. Each
 * removal passes erase_if a predicate, so an entry goes only while it still names the given id.
 * idempotency_index_remove_if also counts whether it removed or skipped, and
 * idempotency_fingerprint_remove_if goes on to the key index. count_idempotency_outcome bumps a
 * process counter and a per-tenant block that is created on first use and evicted in insertion
 * order.
 */
#include "services/invocation/idempotency_slots.h"

#include <memory>

#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_state.h"

namespace quor::runtime::invocation {

void count_idempotency_outcome(InvocationState& state, const std::string& slot_key,
                               std::size_t kind) {
  state.idempotency_counters[kind].fetch_add(1, std::memory_order_relaxed);
  const std::string tenant(scope_tenant(slot_key));
  // Scopes whose tenant cannot be read, and the tenant "_", count for the process only.
  if (tenant.empty() || tenant == "_") return;
  bool created = false;
  const std::shared_ptr<SloCounterBlock> block = state.slo_counters.with_entry_or_insert(
      tenant,
      [&] {
        created = true;
        return std::make_shared<SloCounterBlock>();
      },
      [](std::shared_ptr<SloCounterBlock>& b) { return b; });
  block->counters[kind].fetch_add(1, std::memory_order_relaxed);
  // Only a tenant newly added to the map is queued, so each tenant appears in the order list once
  // per creation.
  if (!created) return;
  // The order lock is taken after the map's shard lock has been let go.
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(state.slo_counter_order.mu);
    auto& keys = state.slo_counter_order.keys;
    keys.push_back(tenant);
    while (keys.size() > state.slo_counter_order.limit) {
      dropped.push_back(std::move(keys.front()));
      keys.pop_front();
    }
  }
  // Erased after the order lock is released. A dropped tenant that counts again starts a fresh
  // block and is queued anew.
  for (const std::string& old : dropped) state.slo_counters.erase(old);
}

void idempotency_index_remove_if(InvocationState& state, const std::string& slot_key,
                                 const std::string& invocation_id) {
  // An empty id never removes anything and counts as skipped.
  const bool removed =
      !invocation_id.empty() &&
      state.idempotency_index
          .erase_if(slot_key, [&](const std::string& v) { return v == invocation_id; })
          .has_value();
  count_idempotency_outcome(state, slot_key,
                            removed ? kIndexCompareDeleteSuccess : kIndexCompareDeleteSkipped);
}

void idempotency_fingerprint_remove_if(InvocationState& state, const std::string& slot_key,
                                       const std::string& invocation_id) {
  if (invocation_id.empty()) return;
  state.idempotency_fingerprints.erase_if(
      slot_key, [&](const IdempotencyFingerprint& v) { return v.invocation_id == invocation_id; });
  idempotency_inflight_key_remove_if(state, slot_key, invocation_id);
}

void idempotency_inflight_remove_if(InvocationState& state, const std::string& slot_key,
                                    const std::string& invocation_id) {
  if (invocation_id.empty()) return;
  state.idempotency_inflight.erase_if(
      slot_key, [&](const IdempotencyInflight& v) { return v.invocation_id == invocation_id; });
}

void idempotency_inflight_key_remove_if(InvocationState& state, const std::string& slot_key,
                                        const std::string& invocation_id) {
  if (invocation_id.empty()) return;
  state.idempotency_inflight_keys.erase_if(
      slot_key, [&](const std::string& v) { return v == invocation_id; });
}

}  // namespace quor::runtime::invocation
