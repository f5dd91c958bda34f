/*
 * Computes per-tenant summaries by walking shared maps under read access. GetNetworkHealth counts
 * nodes by state, installs, running invocations, open streams and active missions. GetSloStatus
 * builds four objectives from invocation and policy figures, plus seven idempotency counters
 * reported as always-met entries. GetBurnRate compares the invocation error rate with a fixed 0.5%
 * budget. Each handler returns the bare reply when open_call refuses, and nothing is cached, so
 * every call pays full walks of the maps it reads.
 */
#include "services/observe/service_levels.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/capability/capability_state.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/policy/policy_state.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

namespace {

// GetBurnRate answers only for this indicator name or for an empty one.
constexpr std::string_view kSuccessIndicator = "invoke_success_rate";
// Allows 0.5% of invocations to fail, the complement of the 0.995 success target.
constexpr double kErrorBudget = 0.005;

// Name i labels counters[i] of the tenant's counter block, so this order must follow that block's
// layout.
constexpr std::array<std::string_view, 7> kIdempotencyCounterNames = {
    "idempotency_lookup_index_hits_total",
    "idempotency_lookup_fingerprint_hits_total",
    "idempotency_lookup_inflight_hits_total",
    "idempotency_lookup_not_found_total",
    "idempotency_lookup_expired_window_rejected_total",
    "idempotency_index_compare_delete_success_total",
    "idempotency_index_compare_delete_skipped_total",
};

// Treats every code from kInvocationCompleted to kInvocationCancelled inclusive as terminal, so it
// depends on those codes being contiguous.
bool is_terminal(std::int32_t state) {
  return state >= kInvocationCompleted && state <= kInvocationCancelled;
}

// One walk over the tenant's invocations: totals and terminal latencies.
struct InvocationFigures {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::vector<double> latencies_ms;
};

// One pass gives the counts and, when asked, the latencies. Cancelled invocations count in total
// but are neither completed nor failed. Example: 100 total, 90 completed, 5 failed and 5 cancelled
// give a success rate of 0.90 and an error rate of 0.05.
InvocationFigures invocation_figures(const RuntimeState& state, std::string_view tenant,
                                     bool with_latencies) {
  InvocationFigures figures;
  state.invocation->invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    if (r.tenant_id != tenant) return;
    ++figures.total;
    if (r.state == kInvocationCompleted) ++figures.completed;
    if (r.state == kInvocationFailed || r.state == kInvocationTimedOut) ++figures.failed;
    if (with_latencies && is_terminal(r.state))
      figures.latencies_ms.push_back(static_cast<double>(r.elapsed_ms));
  });
  return figures;
}

// The policy service's per-tenant figures: evaluation latencies in microseconds, cache lookups
// and hits. A tenant without them has no lookups.
struct PolicyFigures {
  std::vector<double> latencies_us;
  std::uint64_t lookups = 0;
  std::uint64_t hits = 0;
};

PolicyFigures policy_figures(const RuntimeState& state, const std::string& tenant) {
  PolicyFigures figures;
  // The record is shared, so its figures are read after the map's lock is let go.
  const auto stats = state.policy->policy_stats.get(tenant);
  if (!stats) return figures;
  const PolicyStats& s = **stats;
  figures.hits = s.cache_hits.load(std::memory_order_relaxed);
  // Lookups are hits plus misses. The two atomics are read separately, so under load they can come
  // from slightly different moments.
  figures.lookups = figures.hits + s.cache_misses.load(std::memory_order_relaxed);
  const std::lock_guard lock(s.latencies_mu);
  // Samples are copied under their mutex so that p99 can sort the copy after the lock is released.
  figures.latencies_us.assign(s.latencies_us.begin(), s.latencies_us.end());
  return figures;
}

std::array<std::uint64_t, 7> idempotency_counters(const RuntimeState& state,
                                                  const std::string& tenant) {
  std::array<std::uint64_t, 7> counters{};
  const auto block = state.invocation->slo_counters.get(tenant);
  // A tenant without a counter block reports seven zeros.
  if (!block) return counters;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    counters[i] = (*block)->counters[i].load(std::memory_order_relaxed);
  }
  return counters;
}

void add_objective(v1::GetSloStatusResponse& reply, std::string_view name, std::string_view window,
                   double target, double current, bool met) {
  v1::SloObjective& o = *reply.add_objectives();
  o.set_name(std::string(name));
  o.set_window(std::string(window));
  // Kind 1 marks a target objective and add_counter uses 2 for plain counters; target and
  // threshold carry the same number.
  o.set_kind(1);
  o.set_target(target);
  o.set_threshold(target);
  o.set_value(current);
  o.set_met(met);
}

void add_counter(v1::GetSloStatusResponse& reply, std::string_view name, std::uint64_t value) {
  v1::SloObjective& o = *reply.add_objectives();
  o.set_name(std::string(name));
  o.set_window("process");
  o.set_kind(2);
  // A counter is its own target and always met, so it never lowers all_met.
  o.set_target(static_cast<double>(value));
  o.set_value(static_cast<double>(value));
  o.set_met(true);
}

}  // namespace

double p99(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // Nearest rank by truncation: 50 samples give floor(49.5) = 49, the largest, and 150 give
  // floor(148.5) = 148, the second largest.
  const auto index = static_cast<std::size_t>(static_cast<double>(n) * 0.99);
  return samples[std::min(index, n - 1)];
}

asio::awaitable<Outcome<v1::GetNetworkHealthResponse>> handle_get_network_health(
    const RuntimeContext& ctx, v1::GetNetworkHealthRequest request, OperationContext& call) {
  v1::GetNetworkHealthResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const std::string& t = opening.tenant;
  const RuntimeState& st = *ctx.state;
  v1::NetworkHealth& h = *reply.mutable_health();

  st.control_plane->nodes.for_each_read([&](const std::string&, const NodeRecord& r) {
    if (r.node.tenant_id() != t) return;
    h.set_total_nodes(h.total_nodes() + 1);
    // Each node adds one to the total and at most one to a state count. Unlisted codes count only
    // in the total, so the state counts can sum to less than it.
    switch (r.node.state()) {
      case kNodeProbation:
        h.set_probation_nodes(h.probation_nodes() + 1);
        break;
      case kNodeHealthy:
        h.set_healthy_nodes(h.healthy_nodes() + 1);
        break;
      case kNodeSuspect:
        h.set_suspect_nodes(h.suspect_nodes() + 1);
        break;
      case kNodeQuarantined:
        h.set_quarantined_nodes(h.quarantined_nodes() + 1);
        break;
      case kNodeDrained:
        h.set_drained_nodes(h.drained_nodes() + 1);
        break;
      default:
        break;
    }
  });
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& r) {
    if (r.tenant_id != t) return;
    h.set_total_installs(h.total_installs() + 1);
    if (r.state == kInstallActivated) h.set_active_installs(h.active_installs() + 1);
  });
  st.invocation->invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    if (r.tenant_id == t && r.state == kInvocationRunning) {
      h.set_running_invocations(h.running_invocations() + 1);
    }
  });
  st.stream->streams.for_each_read([&](const std::string&, const StreamSession& r) {
    if (r.tenant_id == t && r.state == "open") h.set_open_streams(h.open_streams() + 1);
  });
  st.mission->missions.for_each_read([&](const std::string&, const Mission& r) {
    if (r.tenant_id == t && (r.state == 2 || r.state == 3)) {
      h.set_active_missions(h.active_missions() + 1);
    }
  });
  co_return reply;
}

asio::awaitable<Outcome<v1::GetSloStatusResponse>> handle_get_slo_status(
    const RuntimeContext& ctx, v1::GetSloStatusRequest request, OperationContext& call) {
  v1::GetSloStatusResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;

  InvocationFigures inv = invocation_figures(*ctx.state, opening.tenant, true);
  // With no invocations the rate is 1.0, so a tenant with no work meets the 0.995 target.
  const double success_rate =
      inv.total == 0 ? 1.0 : static_cast<double>(inv.completed) / static_cast<double>(inv.total);
  const double latency_p99 = p99(std::move(inv.latencies_ms));

  const PolicyFigures policy = policy_figures(*ctx.state, opening.tenant);
  const std::array<std::uint64_t, 7> counters = idempotency_counters(*ctx.state, opening.tenant);

  // Policy latencies are held in microseconds; dividing the p99 by 1000 compares it in
  // milliseconds with the 5 ms objective.
  const double eval_p99 = p99(policy.latencies_us) / 1000.0;
  const double hit_ratio =
      policy.lookups == 0 ? 1.0
                          : static_cast<double>(policy.hits) / static_cast<double>(policy.lookups);

  add_objective(reply, kSuccessIndicator, "24h", 0.995, success_rate, success_rate >= 0.995);
  add_objective(reply, "p99_latency_ms", "1h", 200, latency_p99, latency_p99 <= 200);
  add_objective(reply, "policy_eval_p99_ms", "5m", 5, eval_p99, eval_p99 <= 5);
  // With no lookups, hit_ratio is already 1.0, so the lookups check agrees with it.
  add_objective(reply, "policy_cache_hit_ratio", "5m", 0.6, hit_ratio,
                hit_ratio >= 0.6 || policy.lookups == 0);
  for (std::size_t i = 0; i < counters.size(); ++i) {
    add_counter(reply, kIdempotencyCounterNames[i], counters[i]);
  }
  // Taken over every entry added, counters included.
  reply.set_all_met(std::all_of(reply.objectives().begin(), reply.objectives().end(),
                                [](const v1::SloObjective& o) { return o.met(); }));
  co_return reply;
}

asio::awaitable<Outcome<v1::GetBurnRateResponse>> handle_get_burn_rate(
    const RuntimeContext& ctx, v1::GetBurnRateRequest request, OperationContext& call) {
  v1::GetBurnRateResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  // An unknown indicator name gets an empty burn_rates list, not an error.
  if (!request.indicator_name().empty() && request.indicator_name() != kSuccessIndicator) {
    co_return reply;
  }

  const InvocationFigures inv = invocation_figures(*ctx.state, opening.tenant, false);
  const double error_rate =
      inv.total == 0 ? 0.0 : static_cast<double>(inv.failed) / static_cast<double>(inv.total);
  v1::BurnRateEntry& entry = *reply.add_burn_rates();
  entry.set_indicator_name(std::string(kSuccessIndicator));
  entry.set_window("24h");
  entry.set_error_budget(kErrorBudget);
  entry.set_error_rate(error_rate);
  // Burn rate is error rate over budget: 1% failures gives 0.01 / 0.005 = 2. Alerting starts only
  // above that, at an error rate over 0.01.
  entry.set_burn_rate(error_rate / kErrorBudget);
  entry.set_alerting(error_rate > 0.01);
  co_return reply;
}

}  // namespace quor::runtime::observe
