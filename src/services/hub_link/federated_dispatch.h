#pragma once
// Hub-side dispatch of federated invocations: recording one and offering it to the member that
// owns its target node, waiting for its result, and giving up on it when the wait runs out.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quor/v1/federation.pb.h"
#include "services/federation/federation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::hub_link {

// "QUOR_FEDERATION_TIMEOUT", retryable: the owner reported nothing in time.
v1::Error federation_timeout_error();

// Records the invocation (state 1, created now), marks it in flight for the member owning its
// target node and offers it to every open watch. Never waits; with nobody watching the offer is
// lost and only the record stays.
void dispatch_to_owner_runtime(const RuntimeContext& ctx, v1::FederatedInvocation invocation);

// The record once it is terminal, or as it stands once `wait` has passed; nothing when there is
// (or comes to be) no record with that id. Looks again at least every 100 ms.
asio::awaitable<std::optional<federation::FederatedInvocationRecord>> await_federated_result(
    const RuntimeContext& ctx, std::string federated_invocation_id, std::chrono::milliseconds wait);

struct ExpiredWait {
  federation::FederatedInvocationRecord record;
  // True when this call ended the record; false when it had become terminal first.
  bool ended_here = false;
  std::int64_t now_unix_ms = 0;
};

// For a wait that ran out: a record still not terminal becomes timed out (state 7, completed now,
// the timeout error, no result) and leaves its owner's in-flight set; its waiters are woken.
// Nothing when the record is gone.
std::optional<ExpiredWait> expire_federated_invocation(const RuntimeContext& ctx,
                                                       const std::string& federated_invocation_id);

// Takes `id` out of `owner`'s in-flight set, if both exist.
void leave_in_flight(federation::FederationState& state, const std::string& owner,
                     const std::string& id);

}  // namespace quor::runtime::hub_link
