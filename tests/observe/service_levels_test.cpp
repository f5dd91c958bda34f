/*
 * Tests the service-level handlers: burn rate, SLO status and network health, each computed per
 * tenant from the invocation, policy, capability, stream and mission state held in the fixture.
 * Helpers fill that state directly and run each handler with a fresh call context, then read back
 * its reply message. p99 is tested on its own, since the latency objectives rest on it.
 */
#include "services/observe/service_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/ids.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/policy/policy_state.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"
#include "support/coro.h"
#include "support/node_records.h"
#include "support/run_outcome.h"
#include "support/state_fixture.h"

namespace quor::runtime::observe {
namespace {

using quor::testing::put_node;
using quor::testing::run_outcome;

using quor::testing::run_coro;
using quor::testing::StateFixture;

template <typename Request>
Request for_tenant(const std::string& tenant) {
  // Builds any request type that has an envelope, scoped to `tenant`.
  Request r;
  r.mutable_envelope()->set_tenant_id(tenant);
  return r;
}

// Adds `count` invocations of `tenant` in `state`, each with `elapsed_ms`.
void add_invocations(RuntimeState& st, const std::string& tenant, std::int32_t state, int count,
                     std::int64_t elapsed_ms = 0) {
  for (int i = 0; i < count; ++i) {
    InvocationRecord r;
    // Each record gets a fresh prefixed id, so repeated calls add records instead of overwriting
    // earlier ones.
    r.invocation_id = new_prefixed_id("inv");
    r.tenant_id = tenant;
    r.state = state;
    r.elapsed_ms = elapsed_ms;
    // The id is copied before `r` is moved into the map, because the key is read from the record.
    const std::string id = r.invocation_id;
    st.invocation->invocations.insert_or_assign(id, std::move(r));
  }
}

v1::GetBurnRateResponse burn_rate(StateFixture& f, const std::string& indicator = {}) {
  OperationContext call;
  // An empty indicator name asks for every indicator, which here yields a single entry.
  auto request = for_tenant<v1::GetBurnRateRequest>("acme");
  request.set_indicator_name(indicator);
  return run_outcome(handle_get_burn_rate(f.ctx, request, call)).reply();
}

v1::GetSloStatusResponse slo_status(StateFixture& f) {
  OperationContext call;
  return run_outcome(
             handle_get_slo_status(f.ctx, for_tenant<v1::GetSloStatusRequest>("acme"), call))
      .reply();
}

TEST(P99, IndexIsFloorOfNinetyNinePercentClampedToTheLast) {
  std::vector<double> hundred_and_one;
  // Values 101 down to 1, so p99 must sort before indexing.
  for (int i = 101; i >= 1; --i) hundred_and_one.push_back(i);
  // An empty input gives 0. One sample uses index floor(0.99) = 0 and gives itself. Five samples
  // use floor(4.95) = 4 and give the largest, 50. The 101 samples use floor(99.99) = 99 and give
  // 100 after sorting.
  EXPECT_EQ(p99({}), 0.0);
  EXPECT_EQ(p99({7}), 7.0);
  EXPECT_EQ(p99({50, 10, 40, 20, 30}), 50.0);
  EXPECT_EQ(p99(hundred_and_one), 100.0);
}

TEST(GetBurnRate, CountsFailedAndTimedOutButNotCancelledInvocations) {
  struct Case {
    const char* name;
    int completed, failed, timed_out, cancelled, running;
    double error_rate, burn_rate;
    bool alerting;
  };
  // Error rate is failed plus timed-out over all of the tenant's invocations, running ones
  // included; burn rate divides it by the 0.005 budget. So 3 of 200 gives 0.015, a burn of 3.0,
  // alerting; 2 of 200 gives 0.01, a burn of 2.0, not alerting. One failed with 99 running, 1 /
  // 100, gives the same 0.01.
  const std::vector<Case> cases = {
      {"none", 0, 0, 0, 0, 0, 0.0, 0.0, false},
      {"3 of 200 failed", 197, 3, 0, 0, 0, 0.015, 3.0, true},
      {"2 of 200 failed", 198, 2, 0, 0, 0, 0.01, 2.0, false},
      {"timed out counts", 98, 0, 2, 0, 0, 0.02, 4.0, true},
      {"cancelled does not", 90, 0, 0, 10, 0, 0.0, 0.0, false},
      {"running in the total", 0, 1, 0, 0, 99, 0.01, 2.0, false},
  };
  for (const auto& c : cases) {
    StateFixture f;
    auto& st = f.state();
    add_invocations(st, "acme", kInvocationCompleted, c.completed);
    add_invocations(st, "acme", kInvocationFailed, c.failed);
    add_invocations(st, "acme", kInvocationTimedOut, c.timed_out);
    add_invocations(st, "acme", kInvocationCancelled, c.cancelled);
    add_invocations(st, "acme", kInvocationRunning, c.running);
    // Another tenant's fifty failures are added in every case and never enter acme's figures.
    add_invocations(st, "other", kInvocationFailed, 50);
    const auto reply = burn_rate(f);
    ASSERT_EQ(reply.burn_rates_size(), 1) << c.name;
    const auto& b = reply.burn_rates(0);
    EXPECT_EQ(b.indicator_name(), "invoke_success_rate");
    EXPECT_EQ(b.window(), "24h");
    EXPECT_DOUBLE_EQ(b.error_budget(), 0.005);
    EXPECT_DOUBLE_EQ(b.error_rate(), c.error_rate) << c.name;
    EXPECT_DOUBLE_EQ(b.burn_rate(), c.burn_rate) << c.name;
    EXPECT_EQ(b.alerting(), c.alerting) << c.name;
  }
}

TEST(GetBurnRate, IndicatorNameSelectsTheOneIndicator) {
  StateFixture f;
  EXPECT_EQ(burn_rate(f, "invoke_success_rate").burn_rates_size(), 1);
  // The indicator name is matched exactly, including case and spaces; an unknown name gives an
  // empty list, not an error.
  for (const char* other : {"p99_latency_ms", "Invoke_success_rate", " invoke_success_rate"}) {
    const auto reply = burn_rate(f, other);
    EXPECT_EQ(reply.burn_rates_size(), 0) << other;
    EXPECT_FALSE(reply.has_error()) << other;
  }
}

TEST(GetSloStatus, FreshTenantMeetsEveryObjectiveInTheFixedOrder) {
  StateFixture f;
  // Another tenant's slow failures must not move acme's objectives.
  add_invocations(f.state(), "other", kInvocationFailed, 5, 900);
  const auto reply = slo_status(f);
  const std::vector<std::string> names = {
      "invoke_success_rate",
      "p99_latency_ms",
      "policy_eval_p99_ms",
      "policy_cache_hit_ratio",
      "idempotency_lookup_index_hits_total",
      "idempotency_lookup_fingerprint_hits_total",
      "idempotency_lookup_inflight_hits_total",
      "idempotency_lookup_not_found_total",
      "idempotency_lookup_expired_window_rejected_total",
      "idempotency_index_compare_delete_success_total",
      "idempotency_index_compare_delete_skipped_total",
  };
  // Only the first four objectives carry a window, target and threshold; the seven idempotency
  // counters have kind 2, window "process" and no threshold. With no data, success rate and cache
  // hit ratio read 1.0 and both latencies read 0.
  const std::vector<std::string> windows = {"24h", "1h", "5m", "5m"};
  const std::vector<double> targets = {0.995, 200, 5, 0.6};
  const std::vector<double> values = {1.0, 0.0, 0.0, 1.0};
  ASSERT_EQ(reply.objectives_size(), 11);
  for (int i = 0; i < 11; ++i) {
    const auto& o = reply.objectives(i);
    EXPECT_EQ(o.name(), names[i]);
    EXPECT_TRUE(o.met()) << o.name();
    if (i < 4) {
      EXPECT_EQ(o.kind(), 1);
      EXPECT_EQ(o.window(), windows[i]);
      ASSERT_TRUE(o.has_threshold());
      EXPECT_DOUBLE_EQ(o.threshold(), targets[i]);
      EXPECT_DOUBLE_EQ(o.target(), targets[i]);
      EXPECT_DOUBLE_EQ(o.value(), values[i]) << o.name();
    } else {
      EXPECT_EQ(o.kind(), 2);
      EXPECT_EQ(o.window(), "process");
      EXPECT_FALSE(o.has_threshold());
      EXPECT_EQ(o.value(), 0.0);
    }
  }
  EXPECT_TRUE(reply.all_met());
}

TEST(GetSloStatus, SuccessRateAndLatencyOverTheTenantsInvocations) {
  StateFixture f;
  auto& st = f.state();
  // 98 completed, 1 failed and 1 running give 98 / 100 = 0.98, below the 0.995 target.
  add_invocations(st, "acme", kInvocationCompleted, 98, 10);
  add_invocations(st, "acme", kInvocationFailed, 1, 250);
  // Running work lowers the success rate but has no latency yet.
  add_invocations(st, "acme", kInvocationRunning, 1, 100000);
  const auto reply = slo_status(f);
  EXPECT_DOUBLE_EQ(reply.objectives(0).value(), 0.98);
  EXPECT_FALSE(reply.objectives(0).met());
  // 99 terminal samples: index floor(99 * 0.99) = 98, the slowest.
  EXPECT_DOUBLE_EQ(reply.objectives(1).value(), 250.0);
  EXPECT_FALSE(reply.objectives(1).met());
  EXPECT_FALSE(reply.all_met());
}

TEST(GetSloStatus, ReadsTheTenantsPolicyFiguresAndIdempotencyCounters) {
  StateFixture f;
  auto& st = f.state();
  auto stats = std::make_shared<PolicyStats>();
  stats->cache_hits = 1;
  stats->cache_misses = 3;
  // Policy evaluation latencies of 100 to 10000 microseconds, while the objective reports
  // milliseconds.
  for (std::uint64_t us = 1; us <= 100; ++us) stats->latencies_us.push_back(us * 100);
  st.policy->policy_stats.insert_or_assign("acme", stats);
  auto counters = std::make_shared<SloCounterBlock>();
  // Counters 10 through 16 in order, read back as the last seven objectives.
  for (std::size_t i = 0; i < counters->counters.size(); ++i) counters->counters[i] = i + 10;
  st.invocation->slo_counters.insert_or_assign("acme", counters);
  // Another tenant's figures never show.
  auto other = std::make_shared<PolicyStats>();
  other->cache_hits = 100;
  // If this tenant's 100 hits were read, acme's ratio could not be 0.25.
  st.policy->policy_stats.insert_or_assign("globex", other);

  const auto reply = slo_status(f);
  // index floor(100 * 0.99) = 99: 10000 us.
  EXPECT_DOUBLE_EQ(reply.objectives(2).value(), 10.0);
  EXPECT_FALSE(reply.objectives(2).met());
  // One hit and three misses give 1 / 4 = 0.25, below the 0.6 target.
  EXPECT_DOUBLE_EQ(reply.objectives(3).value(), 0.25);
  EXPECT_FALSE(reply.objectives(3).met());
  // The counter objectives report their raw values and are met, so all_met is false only through
  // the policy figures.
  for (int i = 0; i < 7; ++i) {
    EXPECT_DOUBLE_EQ(reply.objectives(4 + i).value(), 10 + i) << i;
    EXPECT_TRUE(reply.objectives(4 + i).met());
  }
  EXPECT_FALSE(reply.all_met());
}

TEST(GetNetworkHealth, CountsTheTenantsRecordsByState) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = new_prefixed_id("node"), .tenant = "acme", .state = kNodeDrained});
  put_node(st, {.id = new_prefixed_id("node"), .tenant = "acme", .state = kNodeSuspect});
  put_node(st, {.id = new_prefixed_id("node"), .tenant = "acme", .state = kNodeHealthy});
  put_node(st, {.id = new_prefixed_id("node"), .tenant = "acme", .state = kNodeProbation});
  put_node(st, {.id = new_prefixed_id("node"), .tenant = "acme", .state = kNodeQuarantined});
  // A state outside the named ones still counts toward total_nodes, so six nodes give a total of 6
  // while each named count is 1.
  put_node(st, {.id = new_prefixed_id("node"), .tenant = "acme", .state = 9});
  put_node(st, {.id = new_prefixed_id("node"), .tenant = "other", .state = kNodeHealthy});
  // Of the two acme installs only one counts as active, and the other tenant's install is left out
  // of both counts.
  for (auto [tenant, state] : {std::pair{"acme", 6u}, {"acme", 5u}, {"other", 6u}}) {
    CapabilityInstall install;
    install.install_id = new_prefixed_id("install");
    install.tenant_id = tenant;
    install.state = state;
    st.capability->installs.insert_or_assign(install.install_id, install);
  }
  add_invocations(st, "acme", kInvocationRunning, 2);
  add_invocations(st, "acme", kInvocationCompleted, 3);
  add_invocations(st, "other", kInvocationRunning, 4);
  // Only the exact lowercase "open" counts, so s1 alone is an open stream.
  for (auto [id, tenant, state] : {std::tuple{"s1", "acme", "open"},
                                   {"s2", "acme", "closed"},
                                   {"s3", "acme", "Open"},
                                   {"s4", "other", "open"}}) {
    st.stream->streams.insert_or_assign(id, StreamSession{tenant, "n", state});
  }
  for (auto [id, tenant, state] :
       {std::tuple{"m1", "acme", 2}, {"m2", "acme", 3}, {"m3", "acme", 5}, {"m4", "other", 3}}) {
    Mission m;
    m.mission_id = id;
    m.tenant_id = tenant;
    m.state = state;
    st.mission->missions.insert_or_assign(id, m);
  }

  OperationContext call;
  const auto reply = run_outcome(handle_get_network_health(
                                     f.ctx, for_tenant<v1::GetNetworkHealthRequest>("acme"), call))
                         .reply();
  ASSERT_TRUE(reply.has_health());
  const auto& h = reply.health();
  EXPECT_EQ(h.total_nodes(), 6);
  EXPECT_EQ(h.drained_nodes(), 1);
  EXPECT_EQ(h.suspect_nodes(), 1);
  EXPECT_EQ(h.healthy_nodes(), 1);
  EXPECT_EQ(h.probation_nodes(), 1);
  EXPECT_EQ(h.quarantined_nodes(), 1);
  EXPECT_EQ(h.total_installs(), 2);
  EXPECT_EQ(h.active_installs(), 1);
  EXPECT_EQ(h.running_invocations(), 2);
  EXPECT_EQ(h.open_streams(), 1);
  EXPECT_EQ(h.active_missions(), 2);
}

TEST(ServiceLevels, MissingTenantGivesTheErrorAndNothingElse) {
  StateFixture f;
  OperationContext call;
  // Each handler answers a missing tenant with an error and leaves its data fields empty.
  const auto health =
      run_outcome(handle_get_network_health(f.ctx, v1::GetNetworkHealthRequest{}, call)).reply();
  EXPECT_EQ(health.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_FALSE(health.has_health());
  const auto slo =
      run_outcome(handle_get_slo_status(f.ctx, v1::GetSloStatusRequest{}, call)).reply();
  EXPECT_EQ(slo.error().message(), "tenant_id is required in envelope");
  EXPECT_EQ(slo.objectives_size(), 0);
  // A tenant containing a space is malformed rather than missing, so it gets a different error
  // code, while the header is still completed.
  const auto burn =
      run_outcome(handle_get_burn_rate(f.ctx, for_tenant<v1::GetBurnRateRequest>("a b"), call))
          .reply();
  EXPECT_EQ(burn.error().code(), "QUOR_INVALID_TENANT");
  EXPECT_EQ(burn.burn_rates_size(), 0);
  EXPECT_EQ(burn.header().status(), "completed");
}

}  // namespace
}  // namespace quor::runtime::observe
