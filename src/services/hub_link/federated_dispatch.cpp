// Recording, routing and awaiting federated invocations on the hub.

#include "services/hub_link/federated_dispatch.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "quor/console_logger.h"
#include "services/common/errors.h"

namespace quor::runtime::hub_link {

using federation::FederatedInvocationRecord;
using federation::FederationMember;
using federation::FederationState;
using federation::InFlightSet;
using federation::is_terminal_federated_state;
using federation::kFederatedTimedOut;
using federation::lookup_node_record;

namespace {

constexpr std::string_view kFederationTarget = "quor_runtime::runtime::federation";
// Upper bound on one sleep in await_federated_result, so a missed notification delays a waiter by
// at most this long.
constexpr std::chrono::milliseconds kRecheck{100};

}  // namespace

v1::Error federation_timeout_error() {
  return error_new("QUOR_FEDERATION_TIMEOUT",
                   "federated invocation timed out waiting for target runtime result", true);
}

void leave_in_flight(FederationState& state, const std::string& owner, const std::string& id) {
  // An empty owner means the record was never added to any in-flight set.
  if (owner.empty()) return;
  state.in_flight.with_entry(owner, [&id](InFlightSet* set) {
    // A missing set is ignored; a set left empty stays in the map.
    if (set != nullptr) set->erase(id);
  });
}

void dispatch_to_owner_runtime(const RuntimeContext& ctx, v1::FederatedInvocation invocation) {
  FederationState& fed = *ctx.state->federation;
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string& id = invocation.federated_invocation_id();

  FederatedInvocationRecord record;
  // An unknown target node leaves the owner empty; the invocation is still recorded and sent.
  if (auto row = lookup_node_record(fed, invocation.target_node_id())) {
    record.owner_runtime_id = row->owner_runtime_id();
  }
  if (record.owner_runtime_id.empty()) {
    QUOR_LOG_WARN(
        kFederationTarget,
        "federation dispatch: target node has no known owner runtime; invocation will likely "
        "time out",
        {{"target_node_id", invocation.target_node_id()}, {"federated_invocation_id", id}});
  } else {
    // The owner's membership id as it stands now; empty if the member has already left.
    record.owner_federation_id =
        fed.members.with_entry_read(record.owner_runtime_id, [](const FederationMember* member) {
          return member != nullptr ? member->federation_id : std::string();
        });
  }
  record.federated_invocation_id = id;
  record.source_runtime_id = invocation.source_runtime_id();
  record.source_invocation_id = invocation.source_invocation_id();
  record.target_node_id = invocation.target_node_id();
  record.ability_name = invocation.ability_name();
  record.function_name = invocation.function_name();
  record.tenant_id = invocation.tenant_id();
  record.principal_id = invocation.principal_id();
  // The whole invocation is copied into the record before the original is moved into the send
  // below.
  record.invocation = invocation;
  // Shared with every waiter in await_federated_result and woken by expire_federated_invocation.
  record.completion = std::make_shared<sync::Notifier>();
  record.created_at_unix_ms = now;

  // Only invocations with a known owner are tracked in flight.
  if (!record.owner_runtime_id.empty()) {
    fed.in_flight.with_entry_or_insert(
        record.owner_runtime_id, [] { return InFlightSet(); },
        [&id](InFlightSet& set) { set.insert(id); });
  }
  // Stored before the send, so a result for this id that arrives quickly already finds its record.
  // An existing record with the same id is replaced.
  fed.invocations.insert_or_assign(id, std::move(record));
  fed.dispatch.send(std::move(invocation));
}

asio::awaitable<std::optional<FederatedInvocationRecord>> await_federated_result(
    const RuntimeContext& ctx, std::string federated_invocation_id,
    std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  using steady = std::chrono::steady_clock;
  FederationState& fed = *ctx.state->federation;
  const auto deadline = steady::now() + wait;
  // The notifier is fetched once; no record means no wait at all.
  const std::shared_ptr<sync::Notifier> completion = fed.invocations.with_entry_read(
      federated_invocation_id, [](const FederatedInvocationRecord* record) {
        return record != nullptr ? record->completion : nullptr;
      });
  if (!completion) co_return std::nullopt;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // The generation is read before the look, so a report between the two is not missed.
    const std::uint64_t seen = completion->generation();
    auto record = fed.invocations.get(federated_invocation_id);
    // A record that vanished comes back as nothing; a terminal one comes back as it is.
    if (!record || is_terminal_federated_state(record->state)) co_return record;
    const auto now = steady::now();
    // Past the deadline the record is returned still not terminal, for the caller to expire.
    if (now >= deadline) co_return record;
    // Sleeps for whichever is shorter, the time left or the recheck interval: with 250 ms left it
    // sleeps 100 ms, with 30 ms left it sleeps 30 ms.
    timer.expires_after(std::min(std::chrono::duration_cast<steady::duration>(deadline - now),
                                 std::chrono::duration_cast<steady::duration>(kRecheck)));
    // Whichever finishes first cancels the other; either way the loop looks again.
    co_await (completion->wait(seen) || timer.async_wait(asio::use_awaitable));
  }
}

std::optional<ExpiredWait> expire_federated_invocation(const RuntimeContext& ctx,
                                                       const std::string& federated_invocation_id) {
  FederationState& fed = *ctx.state->federation;
  const std::int64_t now = ctx.clock->now_unix_ms();
  std::optional<ExpiredWait> expired;
  // The state change and the copy taken for the caller happen under the entry's lock, so no report
  // can slip in between them.
  fed.invocations.with_entry(federated_invocation_id, [&](FederatedInvocationRecord* record) {
    if (record == nullptr) return;
    bool ended_here = false;
    if (!is_terminal_federated_state(record->state)) {
      record->state = kFederatedTimedOut;
      record->completed_at_unix_ms = now;
      record->execution_error = federation_timeout_error();
      // A timed-out record carries no result, only the timeout error.
      record->result_bytes.clear();
      record->result_content_type.clear();
      ended_here = true;
    }
    expired = ExpiredWait{*record, ended_here, now};
  });
  if (!expired) return std::nullopt;
  // The in-flight entry is removed only when this call ended the record.
  if (expired->ended_here) {
    leave_in_flight(fed, expired->record.owner_runtime_id, federated_invocation_id);
  }
  // Waiters are woken even when the record was already terminal, outside the entry's lock.
  expired->record.completion->notify_all();
  return expired;
}

}  // namespace quor::runtime::hub_link
