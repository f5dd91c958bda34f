/*
 * Serves QueryInvocations with a single read walk over the invocation registry. Each record goes
 * through matches, which applies the caller's tenant and then the optional filters. A matching
 * record is appended as a summary, and the walk stops early once a positive limit is reached.
 */
#include "services/invocation/invocation_query.h"

#include <algorithm>
#include <utility>

#include "services/common/opening.h"
#include "services/invocation/invocation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

// The tenant is tested first, so another tenant's record costs one comparison.
bool matches(const v1::QueryInvocationsRequest& q, const std::string& tenant,
             const InvocationRecord& r) {
  if (r.tenant_id != tenant) return false;
  if (!q.function_name().empty() && q.function_name() != r.function_name) return false;
  if (!q.node_id().empty() && q.node_id() != r.node_id) return false;
  // An empty state list admits every state; otherwise the record's state must appear in the list.
  if (!q.filter_states().empty() && std::find(q.filter_states().begin(), q.filter_states().end(),
                                              r.state) == q.filter_states().end()) {
    return false;
  }
  // Both time bounds are inclusive, and a bound at or below 0 is unset. For example, after=100 and
  // before=200 keep records created at 100 or at 200 and drop one created at 99.
  if (q.created_after_unix_ms() > 0 && r.created_at_unix_ms < q.created_after_unix_ms()) {
    return false;
  }
  return q.created_before_unix_ms() <= 0 || r.created_at_unix_ms <= q.created_before_unix_ms();
}

}  // namespace

asio::awaitable<Outcome<v1::QueryInvocationsResponse>> handle_query_invocations(
    const RuntimeContext& ctx, v1::QueryInvocationsRequest request, OperationContext& call) {
  v1::QueryInvocationsResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  // A limit at or below 0 means no cap, since the stop test below then never returns true.
  const int limit = request.limit();
  // any_of_read stops the walk at the first `true`: once the limit is reached.
  ctx.state->invocation->invocations.any_of_read(
      [&](const std::string&, const InvocationRecord& r) {
        if (!matches(request, opening.tenant, r)) return false;
        v1::InvocationSummary& s = *reply.add_invocations();
        s.set_request_id(r.request_id.empty() ? r.invocation_id : r.request_id);
        s.set_function_name(r.function_name);
        s.set_node_id(r.node_id);
        s.set_state(r.state);
        s.set_elapsed_ms(r.elapsed_ms);
        s.set_created_at_unix_ms(r.created_at_unix_ms);
        return limit > 0 && reply.invocations_size() >= limit;
      });
  co_return std::move(reply);
}

}  // namespace quor::runtime::invocation
