#pragma once
// Idempotency keys: within a tenant and principal, one key stands for one invocation while it
// runs and, once it has ended, for the idempotency window counted from its creation. A repeat
// of the request finds that invocation; a repeat with a different request is refused; copies
// arriving together are serialised by the in-flight claim so that only one invocation is made.
//
// Every exit of a handler that claimed a scope either publishes an invocation under the claimed
// id (idempotency_index_insert, through terminal recording or record_rejected_invocation) or
// gives the claim back (release_idempotency_claim): no scope stays claimed with nothing behind it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quor/v1/common.pb.h"
#include "services/common/operation.h"
#include "services/invocation/invocation_state.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// The scope key of (tenant, principal, key): tenant and principal are length-prefixed so that
// no two triples share a key whatever their texts hold. An empty principal is written "_".
std::string make_scope_key(std::string_view tenant, std::string_view principal,
                           std::string_view key);

// The tenant a scope key names; empty when it is not a scope key.
std::string_view scope_tenant(std::string_view scope_key);

// The scope of the envelope's idempotency key (tenant and principal trimmed), or empty when the
// request has no key. A key without a tenant is INVALID_ARGUMENT "idempotency_key requires a
// non-empty envelope.tenant_id for tenant isolation".
std::variant<std::string, Status> require_tenant_for_idempotency(const v1::Envelope* envelope);

// What a scope lookup found.
struct ScopeLookup {
  // Set when an invocation still answers for the scope.
  std::optional<InvocationRecord> record;
  // Not found because the invocation it named has left the window (its entries were dropped).
  bool expired = false;
};

// Looks the scope up through the index, the in-flight claims, the fingerprint map and the
// fingerprint key index, counting the outcome; entries whose invocation left the window or
// vanished are dropped on the way.
ScopeLookup try_claim_idempotency_key(const RuntimeContext& ctx, const std::string& scope_key);

struct SlotExisting {
  InvocationRecord record;
};
struct SlotBusy {
  // The id holding the claim, when known.
  std::string inflight_invocation_id;
  std::int64_t waited_ms = 0;
};
struct SlotClaimed {
  // The holder creates its invocation under exactly this id.
  std::string invocation_id;
};
using SlotResult = std::variant<SlotExisting, SlotBusy, SlotClaimed>;

// How long an invocation request waits for the claim another copy of it holds.
inline constexpr std::chrono::milliseconds kIdempotencySlotBudget{500};

// Finds the scope's invocation or claims the scope for a new one. While another request holds
// the claim and its invocation is not visible yet, retries every 2 ms until `budget` is spent.
asio::awaitable<SlotResult> acquire_idempotency_slot(const RuntimeContext& ctx,
                                                     const std::string& scope_key,
                                                     std::chrono::milliseconds budget);

// Binds `fingerprint` to the scope for `invocation_id`. Returns the fingerprint already bound
// when it differs (nothing is changed then). Empty scope or id: nothing.
std::optional<std::string> bind_idempotency_fingerprint(InvocationState& state,
                                                        const std::string& scope_key,
                                                        const std::string& invocation_id,
                                                        const std::string& fingerprint);

// Publishes scope -> invocation in the index; the index keeps at most
// `idempotency_index_capacity` scopes, evicting the oldest that hold no claim.
void idempotency_index_insert(const RuntimeContext& ctx, const std::string& scope_key,
                              const std::string& invocation_id);

// Gives back a claim whose invocation was never published: its in-flight entry and the
// fingerprint it bound.
void release_idempotency_claim(InvocationState& state, const std::string& scope_key,
                               const std::string& invocation_id);

// "QUOR_IDEMPOTENCY_INFLIGHT_PENDING_PUBLICATION" when an in-flight id is known, else
// "QUOR_IDEMPOTENCY_SLOT_BUSY"; retryable.
v1::Error error_idempotency_slot_busy(std::string_view request_id, std::string_view scope_key,
                                      std::string_view inflight_invocation_id,
                                      std::int64_t waited_ms);

// "QUOR_IDEMPOTENCY_KEY_REUSED_WITH_DIFFERENT_REQUEST", not retryable.
v1::Error error_idempotency_key_reused(std::string_view request_id, std::string_view scope_key,
                                       std::string_view expected_fingerprint,
                                       std::string_view actual_fingerprint);

// Counts a request refused because its key was bound to another fingerprint, and logs it.
void note_fingerprint_mismatch(InvocationState& state, std::string_view scope_key,
                               std::string_view request_id, std::string_view invocation_id,
                               std::string_view expected_fingerprint,
                               std::string_view actual_fingerprint);

// Why a keyed ReplayResult cannot replay: "QUOR_REPLAY_RESULT_EXPIRED" or
// "QUOR_REPLAY_RESULT_IN_PROGRESS".
v1::Error error_replay_lookup(bool expired);

}  // namespace invocation
}  // namespace quor::runtime
