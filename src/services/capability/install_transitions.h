#pragma once
// Moving an install between its states and removing it: the one mutator of an install's state
// with the upkeep of its node's `abilities`, the four CapabilityLifecycle methods built on it
// (ActivateCapability, DeactivateCapability, RollbackCapability, RevokeCapability) and
// UninstallCapability. Every accepted change is audited and then announced to watchers; a
// refused one changes, audits and announces nothing.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quor/v1/capability.pb.h"
#include "services/common/operation.h"

namespace quor::runtime {

struct RuntimeContext;
struct RuntimeState;

namespace capability {

inline constexpr std::string_view kCodeInstallNotFound = "QUOR_INSTALL_NOT_FOUND";
inline constexpr std::string_view kCodeInstallNodeMismatch = "QUOR_INSTALL_NODE_MISMATCH";
inline constexpr std::string_view kCodeInvalidTransition = "QUOR_CAPABILITY_INVALID_TRANSITION";

// "QUOR_INSTALL_NOT_FOUND" / "install not found", not retryable.
v1::Error install_not_found();
// "QUOR_INSTALL_NODE_MISMATCH" / "install does not belong to requested node", not retryable.
v1::Error install_node_mismatch();

// What an accepted transition reports of the install.
struct TransitionOutcome {
  std::string ability_name;
  std::string node_id;
  std::string version;
  std::uint32_t previous_state = 0;
};

// Moves the install to `target` when it exists, lies on `node_id`, belongs to `tenant_id` and
// its current state allows the change (5 -> 6; 6 -> 7, 8, 9; 7 -> 6, 9; 8 -> 6, 9), checked in
// that order under the install's write guard. An accepted change raises the revision and, into
// 6, stamps `activated_at_unix_ms` with `now_unix_ms`. Then, with the install released, the
// node's `abilities` gains the name on activation, or loses it on any other change once no
// install of that name on the node is activated any more. Errors are not retryable and have an
// empty context.
std::variant<TransitionOutcome, v1::Error> transition_install_state(
    RuntimeState& state, const std::string& install_id, const std::string& node_id,
    const std::string& tenant_id, std::uint32_t target, std::int64_t now_unix_ms);

// Into state 6; the reply's `policy_decision_id` stays empty.
asio::awaitable<Outcome<v1::ActivateCapabilityResponse>> handle_activate_capability(
    const RuntimeContext& ctx, v1::ActivateCapabilityRequest request, OperationContext& call);

// Into state 7.
asio::awaitable<Outcome<v1::DeactivateCapabilityResponse>> handle_deactivate_capability(
    const RuntimeContext& ctx, v1::DeactivateCapabilityRequest request, OperationContext& call);

// Into state 8; the reply names the rolled-back install's own version.
asio::awaitable<Outcome<v1::RollbackCapabilityResponse>> handle_rollback_capability(
    const RuntimeContext& ctx, v1::RollbackCapabilityRequest request, OperationContext& call);

// Into state 9, which no transition leaves.
asio::awaitable<Outcome<v1::RevokeCapabilityResponse>> handle_revoke_capability(
    const RuntimeContext& ctx, v1::RevokeCapabilityRequest request, OperationContext& call);

// Removes an install that is not activated (checked together with its node and tenant, in the
// same step as the removal), then its ability root unless another install shares it or it does
// not lie strictly inside the ability install root, then the capability from the node's
// `abilities` once no install of it remains there. Cleanup failures are logged, never replied.
asio::awaitable<Outcome<v1::UninstallCapabilityResponse>> handle_uninstall_capability(
    const RuntimeContext& ctx, v1::UninstallCapabilityRequest request, OperationContext& call);

}  // namespace capability
}  // namespace quor::runtime
