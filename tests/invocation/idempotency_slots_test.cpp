/*
 * Checks idempotency bookkeeping per scope. idempotency_index_remove_if deletes a scope's index
 * entry only while it still names the given invocation. Each call adds one success or one skip,
 * both to the global idempotency_counters and to the block of the tenant read from the scope key.
 * count_idempotency_outcome keeps those per-tenant blocks in slo_counters, which hold at most 1024
 * tenants.
 */
#include "services/invocation/idempotency_slots.h"

#include <gtest/gtest.h>

#include <string>

#include "services/invocation/idempotency.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"
#include "support/state_fixture.h"

namespace quor::runtime::invocation {
namespace {

using quor::testing::StateFixture;

// Reads one counter from a tenant's block; a tenant without a block reads as 0.
std::uint64_t tenant_count(RuntimeState& st, const std::string& tenant, std::size_t kind) {
  const auto block = st.invocation->slo_counters.get(tenant);
  return block ? (*block)->counters[kind].load() : 0;
}

TEST(IdempotencyIndexRemoveIf, RemovesOnlyItsOwnEntryAndCountsPerTenant) {
  StateFixture f;
  auto& st = f.state();
  const std::string scope = make_scope_key("acme", "", "key-1");
  st.invocation->idempotency_index.insert_or_assign(scope, "inv-1");
  idempotency_index_remove_if(*st.invocation, scope, "inv-2");  // taken over: kept
  EXPECT_TRUE(st.invocation->idempotency_index.get(scope).has_value());
  idempotency_index_remove_if(*st.invocation, scope, "inv-1");
  EXPECT_FALSE(st.invocation->idempotency_index.get(scope).has_value());
  // An empty id only counts a skip.
  idempotency_index_remove_if(*st.invocation, make_scope_key("globex", "", "key-9"), "");

  // acme: one success (inv-1) and one skip (inv-2); globex: one skip from the empty id; globally 1
  // success and 2 skips.
  EXPECT_EQ(tenant_count(st, "acme", kIndexCompareDeleteSuccess), 1u);
  EXPECT_EQ(tenant_count(st, "acme", kIndexCompareDeleteSkipped), 1u);
  EXPECT_EQ(tenant_count(st, "globex", kIndexCompareDeleteSkipped), 1u);
  EXPECT_EQ(st.invocation->idempotency_counters[kIndexCompareDeleteSuccess].load(), 1u);
  EXPECT_EQ(st.invocation->idempotency_counters[kIndexCompareDeleteSkipped].load(), 2u);
}

TEST(CountIdempotencyOutcome, KeepsCountersForTheNewest1024TenantsOnly) {
  StateFixture f;
  auto& st = f.state();
  // Runs 1025 times, t0 through t1024, one tenant too many, so the block of t0, created first, is
  // the one dropped.
  for (int i = 0; i <= 1024; ++i) {
    count_idempotency_outcome(*st.invocation, make_scope_key("t" + std::to_string(i), "", "k"), 3);
  }
  EXPECT_EQ(tenant_count(st, "t0", 3), 0u);
  EXPECT_EQ(tenant_count(st, "t1", 3), 1u);
  EXPECT_EQ(tenant_count(st, "t1024", 3), 1u);
  EXPECT_EQ(st.invocation->slo_counters.size(), 1024u);
}

}  // namespace
}  // namespace quor::runtime::invocation
