// The member registry's node rows, its tenant view, member removal and the federation sweeper.

#include "services/federation/member_registry.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"

namespace quor::runtime::federation {

namespace {

constexpr std::string_view kFederationTarget = "quor_runtime::runtime::federation";
// The longest wait of a federated dispatch call.
constexpr std::int64_t kLongestDispatchWaitMs = 300000;

// Writes `row` unless its node id belongs to another live member. `seen_owner` is the owner the
// row had when liveness was checked: a row that changed hands since is left alone too.
bool claim_row(FederationState& state, v1::FederatedNodeEntry row) {
  // node_id is copied because row is moved into the map below; runtime_id refers into row and is
  // read only before that move.
  const std::string node_id = row.node().node_id();
  const std::string& runtime_id = row.owner_runtime_id();
  // The current owner is read first and checked against members separately; the write below
  // compares against this seen owner to tell whether the row changed hands in between.
  const auto seen_owner = state.federated_nodes.with_entry_read(
      node_id, [](const v1::FederatedNodeEntry* current) -> std::optional<std::string> {
        if (current == nullptr) return std::nullopt;
        return current->owner_runtime_id();
      });
  // A row held by a different runtime that is still a member is refused; one held by a runtime no
  // longer in members may be taken over.
  if (seen_owner && *seen_owner != runtime_id && state.members.contains(*seen_owner)) {
    return false;
  }
  bool fresh = false;
  // make runs only when the map has no entry for the id. That marks the row as new, so the owner
  // check below is skipped.
  auto make = [&fresh] {
    fresh = true;
    return v1::FederatedNodeEntry();
  };
  return state.federated_nodes.with_entry_or_insert(
      node_id, make, [&](v1::FederatedNodeEntry& current) {
        // An existing row is overwritten only when it already belongs to this runtime or still has
        // the owner seen earlier. For example, if the seen owner B was gone but C wrote the row
        // meanwhile, C differs from both and the claim fails. A row that appeared where none was
        // seen is also kept.
        if (!fresh && current.owner_runtime_id() != runtime_id &&
            (!seen_owner || current.owner_runtime_id() != *seen_owner)) {
          return false;
        }
        current = std::move(row);
        return true;
      });
}

// Clamps before multiplying so the product stays within int64; any seconds above max/1000 yield
// 9223372036854775000 ms.
std::int64_t saturating_mul_1000(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return static_cast<std::int64_t>(std::min(seconds, kMax)) * 1000;
}

// Records are removed in one pass over the invocations map. The owners' in-flight sets are cleaned
// afterwards, so in_flight is not touched while that pass runs.
void purge_invocations(const RuntimeContext& ctx) {
  FederationState& fed = *ctx.state->federation;
  const RuntimeConfig& config = ctx.state->config;
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::int64_t retention = config.federation_invocation_retention_ms;
  // A record still waiting once every possible wait for it has ended has lost its waiter: it is
  // kept for the retention after that, like a finished one.
  const std::int64_t longest_wait = std::max(
      kLongestDispatchWaitMs, saturating_mul_1000(config.federation_hub_request_timeout_seconds));
  // Example: with the 300000 ms floor and a retention of 60000 ms, a record still waiting 360000
  // ms after creation is dropped. The sum is capped at the int64 maximum instead of overflowing.
  const std::int64_t abandoned_after =
      longest_wait > std::numeric_limits<std::int64_t>::max() - retention
          ? std::numeric_limits<std::int64_t>::max()
          : longest_wait + retention;
  std::vector<std::pair<std::string, std::string>> owners_and_ids;
  fed.invocations.remove_where([&](const std::string& id, const FederatedInvocationRecord& r) {
    // A terminal record whose completion time is not set is never removed by either rule.
    const bool finished = is_terminal_federated_state(r.state) && r.completed_at_unix_ms > 0 &&
                          saturating_sub(now, r.completed_at_unix_ms) >= retention;
    const bool abandoned = !is_terminal_federated_state(r.state) &&
                           saturating_sub(now, r.created_at_unix_ms) >= abandoned_after;
    // Records without an owner are still removed; they just have no in-flight entry to clear.
    if ((finished || abandoned) && !r.owner_runtime_id.empty()) {
      owners_and_ids.emplace_back(r.owner_runtime_id, id);
    }
    return finished || abandoned;
  });
  for (const auto& [owner, id] : owners_and_ids) {
    fed.in_flight.with_entry(owner, [&id](InFlightSet* set) {
      if (set != nullptr) set->erase(id);
    });
  }
}

}  // namespace

// Indent -1 gives compact output, and the replace handler substitutes invalid UTF-8 instead of
// throwing.
std::string audit_detail(const nlohmann::json& detail) {
  return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The pointers collected below point into member's nodes, so member must outlive their use in this
// function.
void refresh_member_nodes(FederationState& state, const std::string& runtime_id) {
  const auto member = state.members.get(runtime_id);
  if (!member) return;
  // Nodes another tenant's member reports are not this member's to offer.
  std::vector<const v1::NodeDescriptor*> nodes;
  std::unordered_set<std::string> node_ids;
  for (const v1::NodeDescriptor& node : member->nodes) {
    if (node.tenant_id() != member->tenant_id) continue;
    nodes.push_back(&node);
    node_ids.insert(node.node_id());
  }

  // Ids dropped from the member's previous list leave it, and their rows go only while this member
  // still owns them. Ids still reported stay and are rewritten below.
  state.member_node_lists.with_entry(runtime_id, [&](std::vector<std::string>* list) {
    if (list == nullptr) return;
    std::erase_if(*list, [&](const std::string& node_id) {
      if (node_ids.contains(node_id)) return false;
      state.federated_nodes.erase_if(node_id, [&](const v1::FederatedNodeEntry& row) {
        return row.owner_runtime_id() == runtime_id;
      });
      return true;
    });
  });

  // The new list holds only ids whose claim succeeded, so a node refused because another live
  // member holds it is not listed, and a later removal of this member leaves that row alone.
  std::vector<std::string> written;
  for (const v1::NodeDescriptor* node : nodes) {
    v1::FederatedNodeEntry row;
    *row.mutable_node() = *node;
    row.set_owner_runtime_id(member->runtime_id);
    row.set_owner_runtime_label(member->runtime_label);
    // Only abilities whose node id matches this node go on the row; abilities naming unreported or
    // other-tenant nodes are dropped.
    for (const v1::FederatedAbilitySummary& ability : member->abilities) {
      if (ability.node_id() == node->node_id()) *row.add_abilities() = ability;
    }
    row.set_last_heartbeat_unix_ms(member->last_heartbeat_unix_ms);
    if (claim_row(state, std::move(row))) written.push_back(node->node_id());
  }
  state.member_node_lists.insert_or_assign(runtime_id, std::move(written));
}

std::vector<v1::FederatedNodeEntry> tenant_federated_nodes(const FederationState& state,
                                                           const std::string& tenant_id) {
  std::vector<v1::FederatedNodeEntry> rows;
  state.federated_nodes.for_each_read([&](const std::string&, const v1::FederatedNodeEntry& row) {
    if (row.has_node() && row.node().tenant_id() == tenant_id) rows.push_back(row);
  });
  return rows;
}

std::size_t remove_member_rows(FederationState& state, const std::string& runtime_id) {
  // Erasing the list first means a member with no list returns 0 and touches no rows.
  const auto list = state.member_node_lists.erase(runtime_id);
  if (!list) return 0;
  for (const std::string& node_id : *list) {
    // A row another member has taken since stays with it.
    state.federated_nodes.erase_if(node_id, [&](const v1::FederatedNodeEntry& row) {
      return row.owner_runtime_id() == runtime_id;
    });
  }
  // The count is the list length, including ids whose rows had already passed to another member.
  return list->size();
}

asio::awaitable<void> federation_sweep_pass(const RuntimeContext& ctx) {
  FederationState& fed = *ctx.state->federation;
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::int64_t remove_after = ctx.state->config.federation_member_remove_after_ms;
  auto expired = [&](const FederationMember& m) {
    // A member whose heartbeat age equals remove_after exactly is already expired; now is read
    // once, so every member in the pass is judged at the same instant.
    return saturating_sub(now, m.last_heartbeat_unix_ms) >= remove_after;
  };

  std::vector<std::string> candidates;
  fed.members.for_each_read([&](const std::string& runtime_id, const FederationMember& m) {
    if (expired(m)) candidates.push_back(runtime_id);
  });
  std::vector<RemovedMember> removed;
  for (const std::string& runtime_id : candidates) {
    // A heartbeat that came in since the scan keeps the member.
    if (auto gone = remove_member(fed, runtime_id, expired)) removed.push_back(std::move(*gone));
  }
  // Audit entries are written only after all removals, one per member and each awaited in turn;
  // invocation purging follows the last one.
  for (const RemovedMember& r : removed) {
    const nlohmann::json detail = {{"federation_id", r.member.federation_id},
                                   {"reason", "heartbeat_timeout"},
                                   {"removed_nodes", r.removed_nodes}};
    co_await audit_append(ctx, new_hyphenated_id("fed-sweep"), r.member.tenant_id,
                          r.member.runtime_id, "federation.member_removed", "success",
                          audit_detail(detail));
  }
  purge_invocations(ctx);
}

PeriodicTask federation_sweeper(const RuntimeContext& ctx) {
  // The period is the heartbeat interval but at least 1000 ms; a configured 200 ms runs every 1000
  // ms. The lambda captures ctx by value for every pass.
  return {std::max<std::int64_t>(ctx.state->config.federation_heartbeat_interval_ms, 1000),
          std::string(kFederationTarget), "federation sweeper: shutdown requested",
          [ctx]() { return federation_sweep_pass(ctx); }};
}

}  // namespace quor::runtime::federation
