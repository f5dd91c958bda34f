#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/admin/admin.h"
#include "services/admin/admin_state.h"
#include "services/common/caller_check.h"
#include "services/common/request.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::admin {

namespace {

bool routable(std::int32_t state) { return state == kNodeProbation || state == kNodeHealthy; }

// The target's id when it is a routable node of the tenant, else the refusal.
std::optional<v1::Error> check_target(const RuntimeState& st, const std::string& target,
                                      const std::string& tenant) {
  const auto node = st.control_plane->nodes.get(target);
  if (!node) return error_new("QUOR_NODE_NOT_FOUND", "target node not found", false);
  if (node->node.tenant_id() != tenant) {
    return error_new("QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch", false);
  }
  if (!routable(node->node.state())) {
    return error_new("QUOR_FAILOVER_INVALID_CANDIDATE", "target node is not routable", true);
  }
  return std::nullopt;
}

// The first routable node of the tenant in the registry's walk order.
std::optional<std::string> pick_candidate(const RuntimeState& st, const std::string& tenant) {
  std::optional<std::string> found;
  st.control_plane->nodes.for_each_read([&](const std::string& id, const NodeRecord& r) {
    if (!found && r.node.tenant_id() == tenant && routable(r.node.state())) found = id;
  });
  return found;
}

}  // namespace

asio::awaitable<Outcome<v1::FailoverResponse>> handle_failover(const RuntimeContext& ctx,
                                                                    v1::FailoverRequest request,
                                                                    OperationContext& call) {
  const v1::Envelope* envelope = envelope_of(request);
  CallerResult caller = authorize_admin(ctx, envelope, call);
  v1::FailoverResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "completed");
  auto fail = [&reply](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    reply.set_status(4);
    reply.clear_leader_node_id();
    return reply;
  };
  if (!caller.ok()) co_return fail(std::move(*caller.error));

  RuntimeState& st = *ctx.state;
  {
    auto leader = co_await st.admin->leader_node_id.lock_shared();
    reply.set_previous_leader_node_id(*leader);
  }

  const std::string& tenant = caller.identity.tenant_id;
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
  co_await audit_append(ctx, reply.header().request_id(), envelope->tenant_id(), candidate,
                        "admin.failover", "success",
                        detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  reply.set_status(3);
  reply.set_leader_node_id(candidate);
  co_return reply;
}

}  // namespace quor::runtime::admin
