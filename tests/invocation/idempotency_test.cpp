// Idempotency scopes: collision-free keys, claims and their short wait, the window, fingerprint
// binding, the bounded index and the release of unpublished claims.

#include "services/invocation/idempotency.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <set>

#include "services/invocation/idempotency_slots.h"
#include "services/invocation/invocation_record.h"
#include "support/coro.h"
#include "support/invocation_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::invocation {
namespace {

using quor::testing::StateFixture;
using std::chrono::milliseconds;

// Fixed clock value for the fixture; every window case below is an offset from it.
constexpr std::int64_t kIdempotencyNow = 1'700'000'000'000;

// Joining the parts with ':' alone would make pairs such as ("acme","a:b","c") and
// ("acme","a","b:c") collide. Each triple must give a distinct scope, and scope_tenant must
// recover the exact tenant, colon included.
TEST(ScopeKey, TenantPrincipalAndKeyNeverRunTogether) {
  struct Case {
    std::string_view tenant, principal, key;
  };
  const Case cases[] = {{"acme", "a:b", "c"}, {"acme", "a", "b:c"}, {"acme", "", "k"},
                        {"acme", "bob", "k"}, {"acme:x", "y", "k"}, {"acme", "x:y", "k"}};
  std::set<std::string> seen;
  for (const Case& c : cases) {
    const std::string scope = make_scope_key(c.tenant, c.principal, c.key);
    EXPECT_TRUE(seen.insert(scope).second) << scope;
    EXPECT_EQ(scope_tenant(scope), c.tenant) << scope;
  }
  // An empty principal gives the same scope as the principal "_".
  EXPECT_EQ(make_scope_key("acme", "", "k"), make_scope_key("acme", "_", "k"));
  // A string not built by make_scope_key yields an empty tenant.
  EXPECT_EQ(scope_tenant("not-a-scope"), "");
}

TEST(RequireTenantForIdempotency, TrimsAndRefusesAKeyWithoutTenant) {
  v1::Envelope env;
  // Without an idempotency key the result is an empty scope, not an error.
  EXPECT_EQ(std::get<std::string>(require_tenant_for_idempotency(&env)), "");
  env.set_idempotency_key("k1");
  // Once a key is set, a whitespace-only tenant counts as missing.
  env.set_tenant_id("  ");
  const auto refused = require_tenant_for_idempotency(&env);
  ASSERT_TRUE(std::holds_alternative<Status>(refused));
  EXPECT_EQ(std::get<Status>(refused).code, StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(std::get<Status>(refused).message,
            "idempotency_key requires a non-empty envelope.tenant_id for tenant isolation");
  // Tenant and principal are trimmed before the scope is built.
  env.set_tenant_id(" acme ");
  env.set_principal_id(" bob ");
  EXPECT_EQ(std::get<std::string>(require_tenant_for_idempotency(&env)),
            make_scope_key("acme", "bob", "k1"));
}

// Uses a 60 s idempotency window with the clock at kIdempotencyNow; every test works on the one
// scope acme/bob/k1.
class IdempotencyTest : public ::testing::Test {
 protected:
  IdempotencyTest() : f_(config(), kIdempotencyNow) {}
  static RuntimeConfig config() {
    RuntimeConfig c;
    c.idempotency_window_ms = 60'000;
    return c;
  }
  InvocationState& st() { return *f_.state().invocation; }
  // Stores an acme record, then points the scope's index entry at it; this is the publication the
  // waiting tests look for.
  void publish(const std::string& id, std::int32_t state, std::int64_t created) {
    quor::testing::put_invocation(
        f_.state(), {.id = id, .tenant = "acme", .state = state, .created_at_unix_ms = created});
    idempotency_index_insert(f_.ctx, scope_, id);
  }
  // Runs acquire_idempotency_slot to completion within the given wait budget.
  SlotResult acquire(milliseconds budget) {
    return quor::testing::run_coro(acquire_idempotency_slot(f_.ctx, scope_, budget));
  }

  StateFixture f_;
  std::string scope_ = make_scope_key("acme", "bob", "k1");
};

TEST_F(IdempotencyTest, ClaimThenFindTheClaimedInvocation) {
  const auto first = acquire(milliseconds(500));
  ASSERT_TRUE(std::holds_alternative<SlotClaimed>(first));
  const std::string id = std::get<SlotClaimed>(first).invocation_id;
  // A claim hands out a fresh invocation id that starts with "inv-".
  EXPECT_EQ(id.rfind("inv-", 0), 0u);
  publish(id, kInvocationRunning, kIdempotencyNow);
  // Once that id is published, the same scope returns the stored record instead of a new claim.
  const auto again = acquire(milliseconds(500));
  ASSERT_TRUE(std::holds_alternative<SlotExisting>(again));
  EXPECT_EQ(std::get<SlotExisting>(again).record.invocation_id, id);
}

TEST_F(IdempotencyTest, ADuplicateWaitsForTheOwnersPublication) {
  const std::string owner = std::get<SlotClaimed>(acquire(milliseconds(500))).invocation_id;
  // The owner binds its fingerprint, then publishes after 30 ms while the duplicate polls.
  ASSERT_FALSE(bind_idempotency_fingerprint(st(), scope_, owner, "v2:fp"));
  // The publisher is spawned detached on the same executor, so it runs while the duplicate's
  // acquire keeps waiting within its 2000 ms budget.
  auto both = [&]() -> asio::awaitable<SlotResult> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(30));
          co_await t.async_wait(asio::use_awaitable);
          publish(owner, kInvocationAdmitted, kIdempotencyNow);
        },
        asio::detached);
    co_return co_await acquire_idempotency_slot(f_.ctx, scope_, milliseconds(2000));
  };
  const auto dup = quor::testing::run_coro(both());
  ASSERT_TRUE(std::holds_alternative<SlotExisting>(dup));
  EXPECT_EQ(std::get<SlotExisting>(dup).record.invocation_id, owner);
  // The polling never dropped the owner's fingerprint: a different request is still refused.
  EXPECT_EQ(bind_idempotency_fingerprint(st(), scope_, owner, "v2:other"), "v2:fp");
}

TEST_F(IdempotencyTest, AnUnpublishedClaimMakesTheNextRequestBusyUntilReleased) {
  const std::string owner = std::get<SlotClaimed>(acquire(milliseconds(500))).invocation_id;
  // With the claim unpublished, the 40 ms budget runs out: the reply is busy, names the owner and
  // reports at least 40 ms waited.
  const auto busy = acquire(milliseconds(40));
  ASSERT_TRUE(std::holds_alternative<SlotBusy>(busy));
  EXPECT_EQ(std::get<SlotBusy>(busy).inflight_invocation_id, owner);
  EXPECT_GE(std::get<SlotBusy>(busy).waited_ms, 40);
  // A known owner id gives the pending-publication code and puts that id and the wait, as text,
  // into the context; a blank owner id falls back to the plain busy code.
  const v1::Error error = error_idempotency_slot_busy("req-1", scope_, owner, 40);
  EXPECT_EQ(error.code(), "QUOR_IDEMPOTENCY_INFLIGHT_PENDING_PUBLICATION");
  EXPECT_EQ(error.context().at("inflight_invocation_id"), owner);
  EXPECT_EQ(error.context().at("waited_ms"), "40");
  EXPECT_EQ(error_idempotency_slot_busy("req-1", scope_, " ", 3).code(),
            "QUOR_IDEMPOTENCY_SLOT_BUSY");

  // Releasing the unpublished claim frees the scope for the next claim.
  release_idempotency_claim(st(), scope_, owner);
  EXPECT_TRUE(std::holds_alternative<SlotClaimed>(acquire(milliseconds(10))));
}

TEST_F(IdempotencyTest, AnEndedInvocationAnswersOnlyWithinTheWindowFromItsCreation) {
  struct Case {
    std::int64_t created;
    std::int32_t state;
    bool answers;
  };
  // The window runs from the record's creation time. Exactly 60 000 ms old still answers; 60 001
  // ms has expired. A creation time 5 ms ahead of the clock also counts as expired, and a running
  // record answers at any age.
  const Case cases[] = {
      {kIdempotencyNow - 60'000, kInvocationCompleted, true},
      {kIdempotencyNow - 60'001, kInvocationFailed, false},
      {kIdempotencyNow + 5, kInvocationCompleted, false},     // the clock stepped back
      {kIdempotencyNow - 999'999, kInvocationRunning, true},  // still running: no window
  };
  for (const Case& c : cases) {
    // Reusing "inv-x" each round overwrites the record and re-indexes a scope that an expired
    // round removed.
    publish("inv-x", c.state, c.created);
    const ScopeLookup found = try_claim_idempotency_key(f_.ctx, scope_);
    EXPECT_EQ(found.record.has_value(), c.answers) << c.created;
    EXPECT_EQ(found.expired, !c.answers) << c.created;
    if (!c.answers) {
      EXPECT_FALSE(st().idempotency_index.contains(scope_));
    }
  }
  // Only the two expired rounds count as kLookupExpired.
  EXPECT_EQ(st().idempotency_counters[kLookupExpired].load(), 2u);
}

TEST_F(IdempotencyTest, ADifferentFingerprintLeavesTheBindingAlone) {
  // The first bind returns nothing. A second invocation with another fingerprint gets the bound
  // one back and changes neither the binding's owner nor the in-flight key. A bind with the same
  // fingerprint succeeds and moves the in-flight key to its invocation.
  EXPECT_FALSE(bind_idempotency_fingerprint(st(), scope_, "inv-1", "v2:a"));
  EXPECT_EQ(bind_idempotency_fingerprint(st(), scope_, "inv-2", "v2:b"), "v2:a");
  EXPECT_EQ(st().idempotency_fingerprints.get(scope_)->invocation_id, "inv-1");
  EXPECT_EQ(st().idempotency_inflight_keys.get(scope_), "inv-1");
  EXPECT_FALSE(bind_idempotency_fingerprint(st(), scope_, "inv-3", "v2:a"));
  EXPECT_EQ(st().idempotency_inflight_keys.get(scope_), "inv-3");
}

// With capacity 1, inserting b evicts a. Once b holds an in-flight claim it is not evicted, so
// inserting c leaves two entries in the index.
TEST(IdempotencyIndexInsert, CapacityEvictsTheOldestKeyWithoutAClaim) {
  RuntimeConfig config;
  config.idempotency_index_capacity = 1;
  StateFixture f(config);
  InvocationState& st = *f.state().invocation;
  idempotency_index_insert(f.ctx, "a", "inv-a");
  idempotency_index_insert(f.ctx, "b", "inv-b");
  EXPECT_FALSE(st.idempotency_index.contains("a"));
  st.idempotency_inflight.insert_or_assign("b", {"inv-b"});
  idempotency_index_insert(f.ctx, "c", "inv-c");
  EXPECT_TRUE(st.idempotency_index.contains("b"));
  EXPECT_TRUE(st.idempotency_index.contains("c"));
}

TEST(RecordRejectedInvocation, StoresTheRefusalUnderTheKeyOnly) {
  StateFixture f;
  InvocationState& st = *f.state().invocation;
  RejectedInvocation rejected{.request_id = "req-1",
                              .invocation_id = "inv-1",
                              .tenant_id = "acme",
                              .reason = "rate_limited",
                              .error = v1::Error()};
  // Without a scope key nothing is stored.
  record_rejected_invocation(f.ctx, rejected);
  EXPECT_FALSE(st.invocations.contains("inv-1"));

  rejected.scope_key = make_scope_key("acme", "", "k");
  // With a scope key, the refusal becomes a failed record completed at its creation time. It is
  // indexed under the scope and reachable by its request id, but only within tenant acme.
  record_rejected_invocation(f.ctx, rejected);
  const auto record = read_invocation(st, "inv-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, kInvocationFailed);
  EXPECT_EQ(record->reason, "rate_limited");
  EXPECT_EQ(record->completed_at_unix_ms, record->created_at_unix_ms);
  EXPECT_EQ(st.idempotency_index.get(rejected.scope_key), "inv-1");
  EXPECT_EQ(resolve_invocation_reference(st, "acme", "req-1"), "inv-1");
  // Another tenant's identical request id does not reach it.
  EXPECT_EQ(resolve_invocation_reference(st, "globex", "req-1"), "req-1");
}

}  // namespace
}  // namespace quor::runtime::invocation
