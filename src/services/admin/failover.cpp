/*
 * Names the runtime's leader for an admin caller. The leader is either the requested target,
 * checked to be a routable node of the caller's tenant, or the first such node the registry walk
 * yields. The previous leader is read under the shared lock, the new one is written later under
 * the exclusive lock, and then the change is audited with the request's reason as JSON detail.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/admin/admin.h"
#include "services/admin/admin_state.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::admin {

namespace {

// Nothing when the target is a routable node of the tenant, else the refusal.
std::optional<v1::Error> check_target(const RuntimeState& st, const std::string& target,
                                      const std::string& tenant) {
  // Copies out only the node's state; the result tells apart a missing entry, an entry owned by
  // another tenant and a readable state.
  const auto node =
      with_owned_entry_read(st.control_plane->nodes, target, tenant, node_record_tenant,
                            [](const NodeRecord& r) { return r.node.state(); });
  if (node.absent()) return error_new(kCodeNodeNotFound, "target node not found", false);
  if (node.other_tenant()) return error_tenant_scope();
  // Because the tenant check comes first, a node of another tenant gets the scope error and its
  // routability is never reported.
  if (!node_state_takes_work(*node.value)) {
    return error_new("QUOR_FAILOVER_INVALID_CANDIDATE", "target node is not routable", true);
  }
  return std::nullopt;
}

// The first routable node of the tenant in the registry's walk order.
std::optional<std::string> pick_candidate(const RuntimeState& st, const std::string& tenant) {
  std::optional<std::string> found;
  // The walk does not stop at a match; `found` keeps the first hit, so the chosen node depends on
  // the registry's iteration order, not on node ids.
  st.control_plane->nodes.for_each_read([&](const std::string& id, const NodeRecord& r) {
    if (!found && r.node.tenant_id() == tenant && node_state_takes_work(r.node.state())) found = id;
  });
  return found;
}

}  // namespace

asio::awaitable<Outcome<v1::FailoverResponse>> handle_failover(const RuntimeContext& ctx,
                                                               v1::FailoverRequest request,
                                                               OperationContext& call) {
  v1::FailoverResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::admin);
  // A refused failover has the failed status and names no leader beside its error.
  auto refused = [&reply] {
    reply.set_status(4);
    reply.clear_leader_node_id();
    return reply;
  };
  auto fail = [&](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return refused();
  };
  if (!opening.ok()) co_return refused();

  RuntimeState& st = *ctx.state;
  {
    // The shared lock is released before the target checks, so another failover may change the
    // leader before the write below; the reply then names the leader seen here.
    auto leader = co_await st.admin->leader_node_id.lock_shared();
    reply.set_previous_leader_node_id(*leader);
  }

  const std::string& tenant = opening.tenant;
  std::string candidate;
  if (!request.target().empty()) {
    if (auto refusal = check_target(st, request.target(), tenant)) {
      co_return fail(std::move(*refusal));
    }
    candidate = request.target();
  } else {
    auto picked = pick_candidate(st, tenant);
    if (!picked) {
      co_return fail(
          error_new("QUOR_FAILOVER_NO_CANDIDATE", "no leader candidate available", true));
    }
    candidate = std::move(*picked);
  }

  {
    auto leader = co_await st.admin->leader_node_id.lock();
    *leader = candidate;
  }
  nlohmann::json detail = {{"reason", request.reason()}};
  // The audit records the envelope tenant with the candidate as subject; the replace handler turns
  // invalid UTF-8 in the reason into replacement characters instead of throwing.
  co_await audit_append(ctx, reply.header().request_id(), opening.envelope->tenant_id(), candidate,
                        "admin.failover", "success",
                        detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  reply.set_status(3);
  reply.set_leader_node_id(candidate);
  co_return reply;
}

}  // namespace quor::runtime::admin
