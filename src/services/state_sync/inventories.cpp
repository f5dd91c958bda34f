// GetNodeInventory, GetCapabilityInventory and GetExecutionHistory.

#include <algorithm>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/capability/capability_state.h"
#include "services/common/opening.h"
#include "services/common/version_order.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/state_sync/state_sync.h"
#include "state/runtime_state.h"

namespace quor::runtime::state_sync {

namespace {

// Empty or "*" matches every name; a trailing "*" matches by prefix; anything else exactly.
bool name_matches(const std::string& pattern, const std::string& name) {
  // The prefix is the pattern minus its last character, so "img*" matches "img" itself as well as
  // "imgx". A "*" anywhere but the end is compared literally, so "*x" matches only the name "*x".
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.back() == '*') {
    return name.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  }
  return pattern == name;
}

template <typename List, typename T>
bool holds(const List& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

asio::awaitable<Outcome<v1::GetNodeInventoryResponse>> handle_get_node_inventory(
    const RuntimeContext& ctx, v1::GetNodeInventoryRequest req, OperationContext& call) {
  v1::GetNodeInventoryResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string& tenant = opening.tenant;
  // An unset minimum trust of 0 becomes 2, so by default nodes below level 2 are left out; a node
  // passes when its trust is at least the minimum.
  const std::int32_t min_trust = req.min_trust_level() == 0 ? 2 : req.min_trust_level();
  const auto& states = req.filter_states();
  ctx.state->control_plane->nodes.for_each_read([&](const std::string&, const NodeRecord& r) {
    const auto& n = r.node;
    if (n.tenant_id() != tenant || n.trust_level() < min_trust) return;
    // An empty state filter keeps every state; otherwise the node's state must be one of those
    // listed.
    if (!states.empty() && !holds(states, n.state())) return;
    *reply.add_nodes() = n;
  });
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::GetCapabilityInventoryResponse>> handle_get_capability_inventory(
    const RuntimeContext& ctx, v1::GetCapabilityInventoryRequest req, OperationContext& call) {
  v1::GetCapabilityInventoryResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string& tenant = opening.tenant;
  const auto& tags = req.tags();
  const auto& states = req.filter_states();
  // Maps an ability name to the index of its entry in the reply, so installs of one name on
  // several nodes or versions fold into a single entry.
  std::unordered_map<std::string, int> groups;
  ctx.state->capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& i) {
    if (i.tenant_id != tenant || !name_matches(req.name_pattern(), i.ability_name)) return;
    // Every requested tag must be among the install's tags; an empty tag list keeps all installs.
    if (!std::all_of(tags.begin(), tags.end(),
                     [&](const std::string& tag) { return holds(i.tags, tag); })) {
      return;
    }
    if (!states.empty() && !holds(states, static_cast<std::int32_t>(i.state))) return;
    // A new name stores the reply's current size, which is exactly the index that add_capabilities
    // is about to create.
    auto [it, fresh] = groups.try_emplace(i.ability_name, reply.capabilities_size());
    v1::CapabilityInventoryEntry* e =
        fresh ? reply.add_capabilities() : reply.mutable_capabilities(it->second);
    if (fresh) {
      e->set_ability_name(i.ability_name);
      e->set_latest_version(i.version);
      e->mutable_tags()->Add(i.tags.begin(), i.tags.end());
    }
    // install_count counts every matching install; active_count and node_ids count only activated
    // ones, with each node listed once.
    e->set_install_count(e->install_count() + 1);
    if (i.state == kInstallActivated) {
      e->set_active_count(e->active_count() + 1);
      if (!holds(e->node_ids(), i.node_id)) e->add_node_ids(i.node_id);
    }
    // latest_version starts as the first version met and is replaced only by a version that
    // compare_versions ranks above it.
    if (compare_versions(i.version, e->latest_version()) > 0) e->set_latest_version(i.version);
  });
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::GetExecutionHistoryResponse>> handle_get_execution_history(
    const RuntimeContext& ctx, v1::GetExecutionHistoryRequest req, OperationContext& call) {
  v1::GetExecutionHistoryResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string& tenant = opening.tenant;
  // A limit of zero or below means no limit.
  const std::size_t limit = req.limit() > 0 ? static_cast<std::size_t>(req.limit()) : 0;
  ctx.state->invocation->invocations.for_each_read([&](const std::string&, const InvocationRecord& r) {
    // Once the reply holds limit entries, every further record is skipped, so which records are
    // kept follows the registry's walk order, not their times.
    if (limit > 0 && static_cast<std::size_t>(reply.executions_size()) >= limit) return;
    if (r.tenant_id != tenant) return;
    if (!req.function_name().empty() && req.function_name() != r.function_name) return;
    if (!req.node_id().empty() && req.node_id() != r.node_id) return;
    // Both time bounds are inclusive and apply only when at least 1; for example after=100 still
    // keeps a record created at 100.
    if (req.after_unix_ms() >= 1 && r.created_at_unix_ms < req.after_unix_ms()) return;
    if (req.before_unix_ms() >= 1 && r.created_at_unix_ms > req.before_unix_ms()) return;
    v1::ExecutionEntry* e = reply.add_executions();
    e->set_request_id(r.request_id);
    e->set_function_name(r.function_name);
    e->set_node_id(r.node_id);
    e->set_state(r.state);
    e->set_elapsed_ms(r.elapsed_ms);
    e->set_created_at_unix_ms(r.created_at_unix_ms);
    if (r.error) e->set_error_message(r.error->message());
  });
  co_return std::move(reply);
}

}  // namespace quor::runtime::state_sync
