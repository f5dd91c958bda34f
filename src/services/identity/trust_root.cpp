/*
 * Serves and replaces the runtime's trust root, one shared record guarded by an async
 * reader-writer lock in the identity state. A read copies the record under the shared lock and
 * builds the reply after releasing it. A rotation takes the exclusive lock, then bumps the version
 * and stamps the time in one step.
 */
#include "services/identity/trust_root.h"

#include <limits>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/opening.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

asio::awaitable<Outcome<v1::GetTrustRootResponse>> handle_get_trust_root(
    const RuntimeContext& ctx, v1::GetTrustRootRequest request, OperationContext& call) {
  v1::GetTrustRootResponse reply;
  open_call(ctx, request, call, reply, Gate::none);
  TrustRoot root;
  {
    auto guard = co_await ctx.state->identity->trust_root.lock_shared();
    // Copying lets the shared lock go before the reply is built; the copy's strings are then moved
    // into the reply.
    root = *guard;
  }
  reply.set_public_key(std::move(root.public_key));
  reply.set_algorithm(std::move(root.algorithm));
  reply.set_version(root.version);
  reply.set_rotated_at_unix_ms(root.updated_at_unix_ms);
  co_return reply;
}

asio::awaitable<Outcome<v1::RotateTrustRootResponse>> handle_rotate_trust_root(
    const RuntimeContext& ctx, v1::RotateTrustRootRequest request, OperationContext& call) {
  v1::RotateTrustRootResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::admin);
  if (!opening.ok()) co_return reply;
  std::uint32_t previous = 0;
  std::uint32_t version = 0;
  std::int64_t now = 0;
  {
    auto root = co_await ctx.state->identity->trust_root.lock();
    // Read under the lock, so that rotation times follow rotation versions.
    now = ctx.clock->now_unix_ms();
    previous = root->version;
    // The version saturates rather than wrapping: 7 becomes 8, but 4294967295 stays 4294967295, so
    // a rotation never reports version 0.
    version = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    root->version = version;
    if (!request.algorithm().empty()) root->algorithm = request.algorithm();
    root->public_key = request.new_public_key();
    root->updated_at_unix_ms = now;
  }
  reply.set_new_version(version);
  reply.set_previous_version(previous);
  reply.set_rotated_at_unix_ms(now);
  co_return reply;
}

}  // namespace quor::runtime::identity
