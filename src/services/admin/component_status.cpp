/*
 * Builds the component status reply for the caller's tenant. After the tenant-only opening check,
 * it counts the tenant's nodes, active invocations and stream sessions, and adds one entry per
 * component with that count as its single detail. It then drops every entry whose name differs
 * from the requested component.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/admin/admin.h"
#include "services/common/opening.h"
#include "services/observe/tenant_counts.h"
#include "state/runtime_state.h"

namespace quor::runtime::admin {

namespace {

void add_component(const RuntimeContext& ctx, v1::GetComponentStatusResponse& reply,
                   std::string_view name, std::string_view message, std::string_view detail_key,
                   std::uint64_t count) {
  // Each entry reads the clock on its own, so the three entries' check times may differ by the
  // time spent between calls.
  v1::ComponentStatus& c = *reply.add_components();
  c.set_checked_at_unix_ms(ctx.clock->now_unix_ms());
  c.set_component(std::string(name));
  c.set_status(1);
  c.set_message(std::string(message));
  (*c.mutable_details())[std::string(detail_key)] = std::to_string(count);
}

}  // namespace

asio::awaitable<Outcome<v1::GetComponentStatusResponse>> handle_get_component_status(
    const RuntimeContext& ctx, v1::GetComponentStatusRequest request, OperationContext& call) {
  v1::GetComponentStatusResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const RuntimeState& st = *ctx.state;
  const std::uint64_t nodes = observe::count_tenant_nodes(st, opening.tenant);
  const std::uint64_t invocations = observe::count_tenant_invocations(st, opening.tenant);
  const std::uint64_t streams = observe::count_tenant_streams(st, opening.tenant);

  add_component(ctx, reply, "control_plane", "node registry responsive", "nodes", nodes);
  add_component(ctx, reply, "invocation", "dispatcher healthy", "active", invocations);
  add_component(ctx, reply, "stream_manager", "stream manager healthy", "sessions", streams);

  const std::string& wanted = request.component();
  if (!wanted.empty()) {
    auto* list = reply.mutable_components();
    // Walks backwards so that deleting index i does not shift entries still to be checked; an
    // unknown component name leaves the list empty rather than failing the call.
    for (int i = list->size() - 1; i >= 0; --i) {
      if (list->Get(i).component() != wanted) list->DeleteSubrange(i, 1);
    }
  }
  co_return reply;
}

}  // namespace quor::runtime::admin
