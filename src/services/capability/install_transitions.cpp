/*
 * Applies lifecycle transitions to capability installs and serves the four RPCs that request them.
 * transition_install_state checks and changes one install under its registry guard, then adjusts
 * the node's abilities list once the guard is released. transition_call wraps it with the opening
 * gate, an audit entry and a published event, and each handler only picks its TransitionMethod
 * row. A refused transition returns an error record and leaves the install, the audit log and
 * watchers untouched; an accepted one is audited before it is announced.
 */
#include "services/capability/install_transitions.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "runtime/audit.h"
#include "services/capability/capability_events.h"
#include "services/capability/capability_state.h"
#include "services/capability/installs.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/node_support.h"
#include "services/control_plane/placement.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

// The allowed edges: installed only to activated; activated to deactivated, rolled back or
// revoked; deactivated or rolled back to activated or revoked. Revoked and any unknown state fall
// to the default and refuse every target, and no state may move to itself, so activating an
// activated install is refused.
constexpr bool transition_allowed(std::uint32_t from, std::uint32_t to) {
  switch (from) {
    case kInstallInstalled:
      return to == kInstallActivated;
    case kInstallActivated:
      return to == kInstallDeactivated || to == kInstallRolledBack || to == kInstallRevoked;
    case kInstallDeactivated:
    case kInstallRolledBack:
      return to == kInstallActivated || to == kInstallRevoked;
    default:
      return false;
  }
}

// What the checks under the install's guard found; the error records are built after it.
enum class Check { applied, not_found, node_mismatch, other_tenant, not_allowed };

// current is filled for not_allowed, to name the refused state in the message, and for applied;
// outcome is filled only for applied.
struct Checked {
  Check check = Check::not_found;
  std::uint32_t current = 0;
  TransitionOutcome outcome{};
};

// How the four methods differ.
struct TransitionMethod {
  std::uint32_t target;
  // The event type and the audit action.
  std::string_view event_type;
  // The detail member that carries the install's version; empty for none.
  std::string_view version_key;
};

// Only activation and rollback put the version in the detail, and they use different member names
// for it.
constexpr TransitionMethod kActivate{kInstallActivated, "ability.activated", "version"};
constexpr TransitionMethod kDeactivate{kInstallDeactivated, "ability.deactivated", ""};
constexpr TransitionMethod kRollback{kInstallRolledBack, "ability.rolled_back",
                                     "rolled_back_to_version"};
constexpr TransitionMethod kRevoke{kInstallRevoked, "ability.revoked", ""};

// Example: a rollback of ability x at version 2 gives the members ability_name x, install_id and
// rolled_back_to_version 2, while a deactivation carries only the first two.
std::string transition_detail(const TransitionMethod& method, const TransitionOutcome& outcome,
                              const std::string& install_id) {
  nlohmann::json detail = nlohmann::json::object();
  detail["ability_name"] = outcome.ability_name;
  detail["install_id"] = install_id;
  if (!method.version_key.empty()) detail[std::string(method.version_key)] = outcome.version;
  return control_plane::detail_json(detail);
}

// state is the target just written and previous_state the state read before the write, so a
// watcher sees both ends of the edge.
CapabilityEvent transition_event(const TransitionMethod& method, const TransitionOutcome& outcome,
                                 const std::string& install_id, std::string detail) {
  CapabilityEvent event;
  event.event_type = std::string(method.event_type);
  event.node_id = outcome.node_id;
  event.ability_name = outcome.ability_name;
  event.version = outcome.version;
  event.state = method.target;
  event.detail = std::move(detail);
  event.install_id = install_id;
  event.previous_state = outcome.previous_state;
  return event;
}

// The shared procedure of the four methods: header and tenant gate, the transition, then the
// audit entry and the event. The reply carries the header, and the error or the new state; the
// outcome lets a method add its own field.
template <typename Reply, typename Request>
asio::awaitable<std::pair<Reply, std::optional<TransitionOutcome>>> transition_call(
    const RuntimeContext& ctx, const Request& request, OperationContext& call,
    TransitionMethod method) {
  // result.second stays empty on every refusal, which is how the handlers tell whether a
  // transition happened.
  std::pair<Reply, std::optional<TransitionOutcome>> result;
  Reply& reply = result.first;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  // A failed opening returns the reply as open_call left it, before any install state is read.
  if (!opening.ok()) co_return result;
  // Read once, so activated_at_unix_ms and the published event carry the same time.
  const std::int64_t now = ctx.clock->now_unix_ms();
  auto changed = transition_install_state(*ctx.state, request.install_id(), request.node_id(),
                                          opening.tenant, method.target, now);
  if (auto* error = std::get_if<v1::Error>(&changed)) {
    *reply.mutable_error() = std::move(*error);
    co_return result;
  }
  TransitionOutcome& outcome =
      result.second.emplace(std::get<TransitionOutcome>(std::move(changed)));
  // Built once: the audit entry gets a copy and the event then takes ownership, so the move must
  // stay after the audit call.
  std::string detail = transition_detail(method, outcome, request.install_id());
  // Awaited before publishing, so any change a watcher hears of already has its audit entry.
  co_await audit_append(ctx, reply.header().request_id(), opening.tenant, outcome.node_id,
                        method.event_type, "success", detail);
  publish_capability_event(
      ctx, transition_event(method, outcome, request.install_id(), std::move(detail)), now);
  // Set only on success; an error reply leaves the state unset.
  reply.set_state(static_cast<std::int32_t>(method.target));
  co_return result;
}

}  // namespace

v1::Error install_not_found() {
  return error_new(kCodeInstallNotFound, "install not found", false);
}

v1::Error install_node_mismatch() {
  return error_new(kCodeInstallNodeMismatch, "install does not belong to requested node", false);
}

std::variant<TransitionOutcome, v1::Error> transition_install_state(
    RuntimeState& state, const std::string& install_id, const std::string& node_id,
    const std::string& tenant_id, std::uint32_t target, std::int64_t now_unix_ms) {
  // Checking and writing share one with_entry call, so the state tested is the state replaced.
  Checked checked =
      state.capability->installs.with_entry(install_id, [&](CapabilityInstall* install) -> Checked {
        // The order decides which error wins: an unknown id beats a wrong node, which beats a
        // wrong tenant, so a request from another tenant naming the wrong node gets the node
        // mismatch.
        if (install == nullptr) return {.check = Check::not_found};
        if (install->node_id != node_id) return {.check = Check::node_mismatch};
        if (install->tenant_id != tenant_id) return {.check = Check::other_tenant};
        if (!transition_allowed(install->state, target)) {
          return {.check = Check::not_allowed, .current = install->state};
        }
        // Captured before the write, so previous_state holds the old state.
        Checked out{Check::applied,
                    install->state,
                    {install->ability_name, install->node_id, install->version, install->state}};
        install->state = target;
        ++install->revision;
        if (target == kInstallActivated) install->activated_at_unix_ms = now_unix_ms;
        return out;
      });
  switch (checked.check) {
    case Check::not_found:
      return install_not_found();
    case Check::node_mismatch:
      return install_node_mismatch();
    case Check::other_tenant:
      return error_tenant_scope();
    case Check::not_allowed:
      // Example: activating a revoked install reads "cannot transition capability from state 9 to
      // 6".
      return error_new(kCodeInvalidTransition,
                       "cannot transition capability from state " +
                           std::to_string(checked.current) + " to " + std::to_string(target),
                       false);
    case Check::applied:
      break;
  }
  // The node's list follows with the install released; a reader may briefly see the new state
  // beside the old list.
  const TransitionOutcome& outcome = checked.outcome;
  // add_node_ability skips a name already listed, so a second activated install of the same
  // ability adds nothing. For other targets the name stays while any install of it on the node is
  // still activated, so deactivating one of two activated installs keeps it.
  if (target == kInstallActivated) {
    add_node_ability(state, outcome.node_id, outcome.ability_name);
  } else if (!control_plane::is_capability_active_on_node(state, outcome.node_id,
                                                          outcome.ability_name)) {
    remove_node_ability(state, outcome.node_id, outcome.ability_name);
  }
  return std::move(checked.outcome);
}

// The request is taken by value, so it lives in the coroutine frame while transition_call reads it
// across its awaits. The outcome is dropped because activation adds no field.
asio::awaitable<Outcome<v1::ActivateCapabilityResponse>> handle_activate_capability(
    const RuntimeContext& ctx, v1::ActivateCapabilityRequest request, OperationContext& call) {
  auto done =
      co_await transition_call<v1::ActivateCapabilityResponse>(ctx, request, call, kActivate);
  co_return std::move(done.first);
}

asio::awaitable<Outcome<v1::DeactivateCapabilityResponse>> handle_deactivate_capability(
    const RuntimeContext& ctx, v1::DeactivateCapabilityRequest request, OperationContext& call) {
  auto done =
      co_await transition_call<v1::DeactivateCapabilityResponse>(ctx, request, call, kDeactivate);
  co_return std::move(done.first);
}

asio::awaitable<Outcome<v1::RollbackCapabilityResponse>> handle_rollback_capability(
    const RuntimeContext& ctx, v1::RollbackCapabilityRequest request, OperationContext& call) {
  auto done =
      co_await transition_call<v1::RollbackCapabilityResponse>(ctx, request, call, kRollback);
  // Only an accepted rollback fills the version, which is the install's own version, read before
  // the change.
  if (done.second) done.first.set_rolled_back_to_version(done.second->version);
  co_return std::move(done.first);
}

asio::awaitable<Outcome<v1::RevokeCapabilityResponse>> handle_revoke_capability(
    const RuntimeContext& ctx, v1::RevokeCapabilityRequest request, OperationContext& call) {
  auto done = co_await transition_call<v1::RevokeCapabilityResponse>(ctx, request, call, kRevoke);
  co_return std::move(done.first);
}

}  // namespace quor::runtime::capability
