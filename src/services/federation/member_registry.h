#pragma once
// The hub's member registry at work: a member's rows of the federated node map rebuilt from its
// report, the rows one tenant sees, a member's removal, and the sweeper that expels members
// whose heartbeats stopped and purges finished federated invocation records.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quor/v1/federation.pb.h"
#include "runtime/periodic.h"
#include "services/federation/federation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

// Rewrites the member's rows and node list from its registry entry. Only nodes of the member's
// own tenant get a row, and a node id whose row belongs to another live member stays with that
// member. Nothing happens for a runtime id without an entry.
void refresh_member_nodes(FederationState& state, const std::string& runtime_id);

// Copies of the rows whose node belongs to `tenant_id` (byte for byte; rows without a node never).
std::vector<v1::FederatedNodeEntry> tenant_federated_nodes(const FederationState& state,
                                                           const std::string& tenant_id);

struct RemovedMember {
  FederationMember member;
  // Length of the member's node list (0 when it had none).
  std::size_t removed_nodes = 0;
};

// Removes the member when `still_removable` (given the entry) holds, with its node list, the rows
// it owns and its spec version, and lowers the member count. Nothing when it is already gone.
template <typename Pred>
std::optional<RemovedMember> remove_member(FederationState& state, const std::string& runtime_id,
                                           Pred&& still_removable);

// The member's node list goes, and with it every listed row the member still owns.
std::size_t remove_member_rows(FederationState& state, const std::string& runtime_id);

// Expels members whose last heartbeat is at least the removal age old (one audit entry each),
// then purges finished records older than the retention, and records still waiting long after
// every wait for them has ended.
asio::awaitable<void> federation_sweep_pass(const RuntimeContext& ctx);

PeriodicTask federation_sweeper(const RuntimeContext& ctx);

// Compact JSON of an audit detail, keys in byte order; text that is not UTF-8 is replaced, so a
// member's odd label never costs the entry.
std::string audit_detail(const nlohmann::json& detail);

template <typename Pred>
std::optional<RemovedMember> remove_member(FederationState& state, const std::string& runtime_id,
                                           Pred&& still_removable) {
  auto removed = state.members.erase_if(runtime_id, std::forward<Pred>(still_removable));
  if (!removed) return std::nullopt;
  state.member_count.fetch_sub(1);
  RemovedMember out{std::move(*removed), remove_member_rows(state, runtime_id)};
  state.member_spec_versions.erase(runtime_id);
  return out;
}

}  // namespace quor::runtime::federation
