/*
 * Builds the invocation service's shared state: the event broadcast with a fixed backlog, the
 * completion notifier, and an admission semaphore sized by max_concurrent_invokes.
 */
#include "services/invocation/invocation_state.h"

#include "runtime/sync/broadcast.h"
#include "runtime/sync/notifier.h"
#include "services/common/purge.h"

namespace quor::runtime::invocation {

namespace {

// Backlog of the invocation event broadcast; a watcher further behind loses events.
constexpr std::size_t kInvocationEventCapacity = 8192;

}  // namespace

InvocationState::InvocationState(const RuntimeConfig& config)
    : events(std::make_shared<sync::Broadcast<InvocationEvent>>(kInvocationEventCapacity)),
      completions(std::make_shared<sync::Notifier>()),
      invoke_semaphore(std::make_shared<sync::AsyncSemaphore>(config.max_concurrent_invokes)) {}

// Each circuit is matched by its own node_id field, not by its map key.
std::size_t purge_node_circuits(InvocationState& state, const std::string& node_id) {
  return purge_by_node(state.circuits, node_id,
                       [](const CircuitState& c) -> const std::string& { return c.node_id; });
}

}  // namespace quor::runtime::invocation
