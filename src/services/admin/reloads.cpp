/*
 * Handles the admin reload calls. Limits are checked one by one and stored in the shared limit
 * map, keyed by scope, scope id and type. A bootstrap config reload only reports a count.
 */
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/admin/admin.h"
#include "services/admin/admin_state.h"
#include "services/common/opening.h"
#include "state/runtime_state.h"

namespace quor::runtime::admin {

asio::awaitable<Outcome<v1::ReloadLimitsResponse>> handle_reload_limits(
    const RuntimeContext& ctx, v1::ReloadLimitsRequest request, OperationContext& call) {
  v1::ReloadLimitsResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::admin);
  if (!opening.ok()) co_return reply;
  std::int32_t applied = 0;
  std::int32_t rejected = 0;
  for (const v1::LimitConfig& limit : request.limits()) {
    // A zero or negative value is refused; the rejection names scope and type but not scope id,
    // e.g. "s:t invalid value".
    if (limit.value() <= 0) {
      ++rejected;
      reply.add_rejections(limit.scope() + ":" + limit.limit_type() + " invalid value");
      continue;
    }
    ++applied;
    if (!request.dry_run()) {
      // A later reload with the same key overwrites the earlier value.
      ctx.state->admin->limits.insert_or_assign(
          limit.scope() + ":" + limit.scope_id() + ":" + limit.limit_type(), limit.value());
    }
  }
  reply.set_accepted(applied);
  reply.set_rejected(rejected);
  co_return reply;
}

asio::awaitable<Outcome<v1::ReloadBootstrapConfigResponse>> handle_reload_bootstrap_config(
    const RuntimeContext& ctx, v1::ReloadBootstrapConfigRequest request, OperationContext& call) {
  v1::ReloadBootstrapConfigResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::admin);
  if (!opening.ok()) co_return reply;
  // A dry run reports 0 accepted here, whereas a dry limits reload still counts each valid value
  // as accepted.
  reply.set_accepted(request.dry_run() ? 0 : request.entries_size());
  co_return reply;
}

}  // namespace quor::runtime::admin
