/*
 * Builds idempotency scopes and resolves them to invocations. make_scope_key and
 * require_tenant_for_idempotency derive the scope from the envelope. acquire_idempotency_slot
 * loops over try_claim_idempotency_key and an insert into idempotency_inflight until it finds the
 * invocation, claims the scope, or runs out of budget. The lookup searches four registries in
 * order (index, in-flight claims, fingerprints, fingerprint key index); each maps a scope to an id
 * in st.invocations, and entries whose invocation left the window are dropped on the way. The
 * handlers later publish with bind_idempotency_fingerprint and idempotency_index_insert, or undo a
 * claim with release_idempotency_claim. The error and log helpers hash the scope before exposing
 * it.
 */
#include "services/invocation/idempotency.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>

#include "quor/console_logger.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/invocation/idempotency_slots.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

constexpr std::string_view kIdempotencyLogTarget =
    "quor_runtime::services::invocation::idempotency";
// Pause between rounds of acquire_idempotency_slot while another request holds the scope's claim.
constexpr std::chrono::milliseconds kSlotRetry{2};

// Valid UTF-8 is Unicode-trimmed; text that is not valid UTF-8 is returned unchanged and
// untrimmed.
std::string trimmed(std::string_view text) {
  return std::string(is_valid_utf8(text) ? trim_unicode(text) : text);
}

// Example: "acme" becomes "4:acme", so the prefix marks where the text ends even when it holds ':'
// or digits.
std::string length_prefixed(std::string_view text) {
  return std::to_string(text.size()) + ":" + std::string(text);
}

// Whether the invocation still answers for its scope at `now`.
bool answers(const InvocationRecord& record, std::int64_t now, std::int64_t window) {
  // Unfinished invocations answer whatever their age. A terminal one answers from its creation
  // until `window` ms later, inclusive: created at 1000 with window 500, it answers at 1500 but
  // not at 1501. A zero creation time, or a clock reading before creation, counts as outside the
  // window.
  if (!is_terminal_invocation_state(record.state)) return true;
  return record.created_at_unix_ms > 0 && now >= record.created_at_unix_ms &&
         now - record.created_at_unix_ms <= window;
}

// Each removal is compare-and-delete on `id`; the fingerprint removal also takes the fingerprint
// key index entry.
void drop_scope_entries(InvocationState& st, const std::string& scope, const std::string& id) {
  idempotency_index_remove_if(st, scope, id);
  idempotency_inflight_remove_if(st, scope, id);
  idempotency_fingerprint_remove_if(st, scope, id);
}

// A claim whose holder has not published its invocation yet is not stale.
bool claimed_by(const InvocationState& st, const std::string& scope, const std::string& id) {
  const auto inflight = st.idempotency_inflight.get(scope);
  return inflight && inflight->invocation_id == id;
}

}  // namespace

// Example: tenant "t1", principal "" and key "k" give "2:t1" + "1:_" + "k" = "2:t11:_k". The key
// comes last, unprefixed.
std::string make_scope_key(std::string_view tenant, std::string_view principal,
                           std::string_view key) {
  return length_prefixed(tenant) + length_prefixed(principal.empty() ? "_" : principal) +
         std::string(key);
}

// Reads the decimal length before the first ':' and returns that many characters after it, so
// "2:t11:_k" yields "t1". No colon, a leading colon, non-digits before it or a length past the end
// all give empty.
std::string_view scope_tenant(std::string_view scope_key) {
  const auto colon = scope_key.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(scope_key.data(), scope_key.data() + colon, length);
  if (ec != std::errc() || end != scope_key.data() + colon) return {};
  // Compared against the remaining size, so the check never adds to the parsed length.
  if (length > scope_key.size() - colon - 1) return {};
  return scope_key.substr(colon + 1, length);
}

std::variant<std::string, Status> require_tenant_for_idempotency(const v1::Envelope* envelope) {
  // No envelope or no key yields an empty scope. try_claim_idempotency_key,
  // bind_idempotency_fingerprint, idempotency_index_insert and release_idempotency_claim all
  // ignore an empty scope.
  if (envelope == nullptr || envelope->idempotency_key().empty()) return std::string();
  // A whitespace-only tenant trims to empty and is refused, as long as the text is valid UTF-8.
  const std::string tenant = trimmed(envelope->tenant_id());
  if (tenant.empty()) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  "idempotency_key requires a non-empty envelope.tenant_id for tenant isolation");
  }
  // Only tenant and principal are trimmed; the key is used as sent.
  return make_scope_key(tenant, trimmed(envelope->principal_id()), envelope->idempotency_key());
}

// An empty scope returns not found and not expired, and no counter is touched.
ScopeLookup try_claim_idempotency_key(const RuntimeContext& ctx, const std::string& scope) {
  if (scope.empty()) return {};
  InvocationState& st = *ctx.state->invocation;
  const std::int64_t now = ctx.clock->now_unix_ms();
  // A configured window of zero or less is raised to 1 ms.
  const std::int64_t window = std::max<std::int64_t>(ctx.state->config.idempotency_window_ms, 1);
  // Counts the expiry, drops the index, in-flight and fingerprint entries that still name `id`,
  // and reports expired with no record.
  auto expired = [&](const std::string& id) {
    count_idempotency_outcome(st, scope, kLookupExpired);
    drop_scope_entries(st, scope, id);
    return ScopeLookup{std::nullopt, true};
  };

  // An index id whose record is gone loses only its index and fingerprint entries. The search then
  // goes on, because an in-flight claim may still be held for a record not yet created.
  if (const auto id = st.idempotency_index.get(scope)) {
    auto record = st.invocations.get(*id);
    if (record && answers(*record, now, window)) {
      count_idempotency_outcome(st, scope, kLookupIndexHit);
      return {std::move(record), false};
    }
    if (record) return expired(*id);
    idempotency_index_remove_if(st, scope, *id);
    idempotency_fingerprint_remove_if(st, scope, *id);
  }
  // A claim with no record yet is neither reported nor removed. Its holder has not published, and
  // acquire_idempotency_slot sees the claim when its own insert fails.
  if (const auto inflight = st.idempotency_inflight.get(scope)) {
    auto record = st.invocations.get(inflight->invocation_id);
    if (record && answers(*record, now, window)) {
      count_idempotency_outcome(st, scope, kLookupInflightHit);
      return {std::move(record), false};
    }
    if (record) return expired(inflight->invocation_id);
  }
  if (const auto bound = st.idempotency_fingerprints.get(scope)) {
    auto record = st.invocations.get(bound->invocation_id);
    if (record && answers(*record, now, window)) {
      // The live binding is re-published into the index, so the next lookup hits at the first
      // step.
      idempotency_index_insert(ctx, scope, bound->invocation_id);
      count_idempotency_outcome(st, scope, kLookupFingerprintHit);
      return {std::move(record), false};
    }
    if (record) return expired(bound->invocation_id);
    // With no record, the fingerprint and index entries are cleared only if no in-flight claim
    // names the same id. A holder that has bound its fingerprint but not yet created its record
    // keeps them.
    if (!claimed_by(st, scope, bound->invocation_id)) {
      idempotency_fingerprint_remove_if(st, scope, bound->invocation_id);
      idempotency_index_remove_if(st, scope, bound->invocation_id);
    }
  }
  if (const auto id = st.idempotency_inflight_keys.get(scope)) {
    auto record = st.invocations.get(*id);
    if (record && answers(*record, now, window)) {
      idempotency_index_insert(ctx, scope, *id);
      count_idempotency_outcome(st, scope, kLookupFingerprintHit);
      return {std::move(record), false};
    }
    // Unlike the earlier steps, an expiry here drops the key index, index and in-flight entries
    // itself rather than through drop_scope_entries.
    if (record) {
      count_idempotency_outcome(st, scope, kLookupExpired);
      idempotency_inflight_key_remove_if(st, scope, *id);
      idempotency_index_remove_if(st, scope, *id);
      idempotency_inflight_remove_if(st, scope, *id);
      return {std::nullopt, true};
    }
    if (!claimed_by(st, scope, *id)) {
      idempotency_inflight_key_remove_if(st, scope, *id);
      idempotency_index_remove_if(st, scope, *id);
    }
  }
  // Also reached after stale entries were cleared above, so a caller may claim right away.
  count_idempotency_outcome(st, scope, kLookupNotFound);
  return {};
}

// Each round looks the scope up, then tries to insert a claim under a freshly made id; try_insert
// lets only one of several concurrent callers in. A caller that fails while a holder is still
// visible sleeps kSlotRetry and tries again until the deadline, measured on the steady clock from
// entry.
asio::awaitable<SlotResult> acquire_idempotency_slot(const RuntimeContext& ctx,
                                                     const std::string& scope,
                                                     std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + budget;
  InvocationState& st = *ctx.state->invocation;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto found = try_claim_idempotency_key(ctx, scope); found.record) {
      co_return SlotExisting{std::move(*found.record)};
    }
    // A new id is made each round, so the id returned in SlotClaimed is exactly the one stored in
    // the claim.
    std::string fresh = new_hyphenated_id("inv");
    if (st.idempotency_inflight.try_insert(scope, IdempotencyInflight{fresh})) {
      co_return SlotClaimed{std::move(fresh)};
    }
    const auto holder = st.idempotency_inflight.get(scope);
    if (!holder) continue;  // released meanwhile: claim again
    // One last lookup before reporting busy catches an invocation published during the final
    // sleep.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (auto found = try_claim_idempotency_key(ctx, scope); found.record) {
        co_return SlotExisting{std::move(*found.record)};
      }
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      // The holder's id is carried along so error_idempotency_slot_busy can choose the
      // pending-publication code.
      co_return SlotBusy{holder->invocation_id, waited.count()};
    }
    timer.expires_after(kSlotRetry);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The updater reads `created` to tell an entry this call made from one found already. A new entry
// sets the key index. A different fingerprint is returned as the conflict, and nothing changes.
// The same fingerprint under another id moves the binding to the new id and resets the key index.
// The same fingerprint and id changes nothing.
std::optional<std::string> bind_idempotency_fingerprint(InvocationState& st,
                                                        const std::string& scope,
                                                        const std::string& invocation_id,
                                                        const std::string& fingerprint) {
  if (scope.empty() || invocation_id.empty()) return std::nullopt;
  bool created = false;
  bool set_key_index = false;
  std::optional<std::string> conflict;
  st.idempotency_fingerprints.with_entry_or_insert(
      scope,
      [&] {
        created = true;
        return IdempotencyFingerprint{invocation_id, fingerprint};
      },
      [&](IdempotencyFingerprint& bound) {
        if (created) {
          set_key_index = true;
        } else if (bound.fingerprint != fingerprint) {
          conflict = bound.fingerprint;
        } else if (bound.invocation_id != invocation_id) {
          bound.invocation_id = invocation_id;
          set_key_index = true;
        }
      });
  // Written only when the binding is new or moved, so the last step of try_claim_idempotency_key
  // can find the scope.
  if (set_key_index) st.idempotency_inflight_keys.insert_or_assign(scope, invocation_id);
  return conflict;
}

// An existing entry is overwritten with the new id and keeps its place in the eviction queue. Only
// a newly created scope is queued and can cause evictions.
void idempotency_index_insert(const RuntimeContext& ctx, const std::string& scope,
                              const std::string& invocation_id) {
  if (scope.empty()) return;
  InvocationState& st = *ctx.state->invocation;
  bool created = false;
  st.idempotency_index.with_entry_or_insert(
      scope,
      [&] {
        created = true;
        return invocation_id;
      },
      [&](std::string& bound) { bound = invocation_id; });
  if (!created) return;
  // A capacity of zero or less counts as 1.
  const std::size_t capacity = std::max<std::size_t>(
      static_cast<std::size_t>(ctx.state->config.idempotency_index_capacity), 1);
  std::lock_guard lock(st.idempotency_index_order.mu);
  auto& queue = st.idempotency_index_order.keys;
  queue.push_back(scope);
  // The key just queued is never the one evicted: only the older keys are taken.
  const std::size_t older = queue.size() - 1;
  // Oldest keys are evicted until the index fits; a key that still holds an in-flight claim goes
  // to the back of the queue instead. Example: capacity 2, queue a, b, then c added, with a
  // claimed. Then a is requeued, b is erased, and the size drops to 2. At most `older` keys are
  // looked at, so if all are claimed the index stays over capacity.
  for (std::size_t taken = 0; taken < older && st.idempotency_index.size() > capacity; ++taken) {
    std::string oldest = std::move(queue.front());
    queue.pop_front();
    if (st.idempotency_inflight.contains(oldest)) {
      queue.push_back(std::move(oldest));
    } else {
      st.idempotency_index.erase(oldest);
    }
  }
}

// Removes only entries that still name this id. The index is left alone, since the claim was never
// published there.
void release_idempotency_claim(InvocationState& st, const std::string& scope,
                               const std::string& invocation_id) {
  if (scope.empty()) return;
  idempotency_inflight_remove_if(st, scope, invocation_id);
  idempotency_fingerprint_remove_if(st, scope, invocation_id);
}

v1::Error error_idempotency_slot_busy(std::string_view request_id, std::string_view scope,
                                      std::string_view inflight_invocation_id,
                                      std::int64_t waited_ms) {
  // A holder id of only whitespace counts as unknown and gives the plain slot-busy code.
  const bool pending = !trimmed(inflight_invocation_id).empty();
  v1::Error error =
      pending
          ? error_new("QUOR_IDEMPOTENCY_INFLIGHT_PENDING_PUBLICATION",
                      "idempotency key is inflight but invocation record is not yet visible", true)
          : error_new("QUOR_IDEMPOTENCY_SLOT_BUSY", "idempotency slot is busy, retry later", true);
  auto& context = *error.mutable_context();
  context["request_id"] = std::string(request_id);
  // Hashed, so neither the raw key nor the tenant and principal appear in the error.
  context["idempotency_key_hash"] = security::sha256_hex(scope);
  context["idempotency_resolution"] = pending ? "inflight_pending_publication" : "slot_busy";
  context["waited_ms"] = std::to_string(waited_ms);
  if (pending) context["inflight_invocation_id"] = std::string(inflight_invocation_id);
  return error;
}

v1::Error error_idempotency_key_reused(std::string_view request_id, std::string_view scope,
                                       std::string_view expected_fingerprint,
                                       std::string_view actual_fingerprint) {
  v1::Error error =
      error_new("QUOR_IDEMPOTENCY_KEY_REUSED_WITH_DIFFERENT_REQUEST",
                "idempotency key was already used by a different request payload", false);
  auto& context = *error.mutable_context();
  context["request_id"] = std::string(request_id);
  context["idempotency_key_hash"] = security::sha256_hex(scope);
  context["expected_fingerprint"] = std::string(expected_fingerprint);
  context["actual_fingerprint"] = std::string(actual_fingerprint);
  return error;
}

void note_fingerprint_mismatch(InvocationState& state, std::string_view scope,
                               std::string_view request_id, std::string_view invocation_id,
                               std::string_view expected_fingerprint,
                               std::string_view actual_fingerprint) {
  // Relaxed ordering is enough, since this is a counter that orders nothing else.
  state.idempotency_fingerprint_rejections.fetch_add(1, std::memory_order_relaxed);
  QUOR_LOG_WARN(kIdempotencyLogTarget, "idempotency request fingerprint mismatch rejected",
                {{"key_hash", security::sha256_hex(scope)},
                 {"request_id", std::string(request_id)},
                 {"invocation_id", std::string(invocation_id)},
                 {"expected_fingerprint", std::string(expected_fingerprint)},
                 {"actual_fingerprint", std::string(actual_fingerprint)}});
}

// An expired result is final and not retryable; one still in progress is retryable.
v1::Error error_replay_lookup(bool expired) {
  v1::Error error =
      expired ? error_new("QUOR_REPLAY_RESULT_EXPIRED",
                          "idempotent result is outside replay window", false)
              : error_new("QUOR_REPLAY_RESULT_IN_PROGRESS",
                          "idempotent invocation exists but has not reached terminal state", true);
  (*error.mutable_context())["replay_miss_reason"] = expired ? "expired_window" : "in_progress";
  return error;
}

}  // namespace quor::runtime::invocation
