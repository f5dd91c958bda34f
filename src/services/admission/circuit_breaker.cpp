/*
 * Keeps one circuit breaker per node and capability in the invocation state's circuit map.
 * Recording a failure creates the entry if needed and counts failures within a time window,
 * opening the circuit at the threshold. While the open duration runs, a check refuses with the
 * circuit's status; after it, the circuit half-opens and lets probes through. In half-open, enough
 * successes close the circuit and any failure reopens it. Only a failure creates an entry, so an
 * absent entry passes every check and reports as closed.
 */
#include "services/admission/circuit_breaker.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "runtime/clock.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::admission {

namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

std::int64_t seconds_setting_ms(std::int64_t seconds) {
  std::int64_t ms = 0;
  // Settings below 1 s are raised to 1 s, and a product that overflows saturates: 5 gives 5000 ms,
  // while 0 or -3 give 1000 ms.
  if (__builtin_mul_overflow(std::max<std::int64_t>(seconds, 1), 1000, &ms)) return kMaxMs;
  return ms;
}

struct CircuitSettings {
  std::uint32_t failure_threshold;
  std::int64_t failure_window_ms;
  std::int64_t open_ms;
  std::uint32_t success_threshold;
};

CircuitSettings settings(const RuntimeConfig& c) {
  // Both thresholds are at least 1; the half-open count is cast to a signed 32-bit value first, so
  // a value that turns negative there also becomes 1.
  return {std::max<std::uint32_t>(c.circuit_failure_threshold, 1),
          seconds_setting_ms(c.circuit_failure_window_seconds),
          seconds_setting_ms(c.circuit_open_seconds),
          static_cast<std::uint32_t>(
              std::max<std::int32_t>(static_cast<std::int32_t>(c.circuit_half_open_successes), 1))};
}

v1::CircuitBreakerStatus status_of(const CircuitState& c) {
  v1::CircuitBreakerStatus s;
  s.set_state(static_cast<std::int32_t>(c.state));
  s.set_scope(c.key);
  s.set_failure_count(static_cast<std::int32_t>(c.failure_count));
  s.set_success_count(static_cast<std::int32_t>(c.success_count));
  s.set_last_failure_unix_ms(c.last_failure_unix_ms);
  s.set_state_changed_at_unix_ms(c.state_changed_at_unix_ms);
  return s;
}

void open(CircuitState& c, std::int64_t now) {
  c.state = kCircuitOpen;
  // Clearing the permits means a half-open circuit reopened by a failure lets no probe through
  // until the next open duration has passed.
  c.half_open_permits = 0;
  c.state_changed_at_unix_ms = now;
}

}  // namespace

std::string circuit_scope(std::string_view node_id, std::string_view name,
                          std::string_view fallback) {
  // Example: node "n1" with an empty name and fallback "echo" gives "n1", one control byte, then
  // "echo"; with name and fallback both empty the capability part is "default".
  std::string_view capability = !name.empty() ? name : !fallback.empty() ? fallback : "default";
  std::string scope;
  scope.reserve(node_id.size() + 1 + capability.size());
  scope.append(node_id).push_back('\x1f');
  scope.append(capability);
  return scope;
}

std::optional<v1::CircuitBreakerStatus> circuit_check(const RuntimeContext& ctx,
                                                      std::string_view node_id,
                                                      std::string_view name,
                                                      std::string_view fallback) {
  const std::int64_t now = ctx.clock->now_unix_ms();
  const CircuitSettings s = settings(ctx.state->config);
  return ctx.state->invocation->circuits.with_entry(
      circuit_scope(node_id, name, fallback),
      [&](CircuitState* c) -> std::optional<v1::CircuitBreakerStatus> {
        if (c == nullptr) return std::nullopt;
        // Computed once for both states. An open circuit reaching its limit moves to half-open and
        // lets this call through as the first probe, with no permit left over for the next caller.
        const bool pause_over = saturating_sub(now, c->state_changed_at_unix_ms) >= s.open_ms;
        if (c->state == kCircuitOpen) {
          if (!pause_over) return status_of(*c);
          c->state = kCircuitHalfOpen;
          c->success_count = 0;
          c->state_changed_at_unix_ms = now;
          c->half_open_permits = 0;
          return std::nullopt;
        }
        if (c->state == kCircuitHalfOpen) {
          // Permits come only from a half-open success below the threshold, so each such success
          // lets exactly one more call through.
          if (c->half_open_permits > 0) {
            --c->half_open_permits;
            return std::nullopt;
          }
          // The last probe never reported: after another open duration, try a new one.
          if (pause_over) {
            c->state_changed_at_unix_ms = now;
            return std::nullopt;
          }
          return status_of(*c);
        }
        return std::nullopt;
      });
}

void circuit_record_success(const RuntimeContext& ctx, std::string_view node_id,
                            std::string_view name, std::string_view fallback) {
  const std::int64_t now = ctx.clock->now_unix_ms();
  const CircuitSettings s = settings(ctx.state->config);
  ctx.state->invocation->circuits.with_entry(circuit_scope(node_id, name, fallback),
                                             [&](CircuitState* c) {
                                               if (c == nullptr) return;
                                               // A success while closed clears the failure count,
                                               // so the threshold counts only failures with no
                                               // success between them.
                                               if (c->state == kCircuitClosed) {
                                                 c->failure_count = 0;
                                               } else if (c->state == kCircuitHalfOpen) {
                                                 if (++c->success_count >= s.success_threshold) {
                                                   c->state = kCircuitClosed;
                                                   c->failure_count = 0;
                                                   c->success_count = 0;
                                                   c->half_open_permits = 0;
                                                   c->state_changed_at_unix_ms = now;
                                                 } else {
                                                   // Example with threshold 3: after the second
                                                   // success, one further probe is allowed by the next
                                                   // check.
                                                   c->half_open_permits = 1;
                                                 }
                                               }
                                             });
}

void circuit_record_failure(const RuntimeContext& ctx, std::string_view node_id,
                            std::string_view name, std::string_view fallback) {
  const std::int64_t now = ctx.clock->now_unix_ms();
  const CircuitSettings s = settings(ctx.state->config);
  std::string scope = circuit_scope(node_id, name, fallback);
  ctx.state->invocation->circuits.with_entry_or_insert(
      scope,
      [&] {
        CircuitState c;
        c.key = scope;
        c.node_id = std::string(node_id);
        c.last_failure_unix_ms = now;
        c.state_changed_at_unix_ms = now;
        // Marks the entry as new for the update below.
        c.failure_count = 0;
        c.state = 0;
        return c;
      },
      [&](CircuitState& c) {
        // The first failure of a new entry counts as 1; with a threshold of 1 the circuit opens at
        // once, with its change time already set to now.
        if (c.state == 0) {
          c.failure_count = 1;
          c.state = s.failure_threshold < 2 ? kCircuitOpen : kCircuitClosed;
          return;
        }
        // A gap longer than the window restarts the count: with a 60000 ms window, failures at 0
        // and 70000 leave 1, while failures at 0 and 30000 make 2.
        c.failure_count = saturating_sub(now, c.last_failure_unix_ms) > s.failure_window_ms
                              ? 1
                              : c.failure_count + 1;
        c.success_count = 0;
        c.last_failure_unix_ms = now;
        // Any failure while half-open reopens the circuit whatever the count, and the open
        // duration restarts from now.
        if (c.failure_count >= s.failure_threshold || c.state == kCircuitHalfOpen) open(c, now);
      });
}

v1::CircuitBreakerStatus circuit_snapshot(const RuntimeState& state, std::string_view node_id,
                                          std::string_view name, std::string_view fallback) {
  std::string scope = circuit_scope(node_id, name, fallback);
  auto found = state.invocation->circuits.with_entry_read(
      scope, [](const CircuitState* c) -> std::optional<v1::CircuitBreakerStatus> {
        if (c == nullptr) return std::nullopt;
        return status_of(*c);
      });
  // With no entry, the status is closed, with zero counts and the computed scope.
  if (found) return *found;
  v1::CircuitBreakerStatus s;
  s.set_state(static_cast<std::int32_t>(kCircuitClosed));
  s.set_scope(std::move(scope));
  return s;
}

}  // namespace quor::runtime::admission
