#include "services/invocation/invocation_state.h"

#include "services/common/purge.h"

namespace quor::runtime::invocation {

InvocationState::InvocationState(const RuntimeConfig& config)
    : invoke_semaphore(std::make_shared<sync::AsyncSemaphore>(config.max_concurrent_invokes)) {}

std::size_t purge_node_circuits(InvocationState& state, const std::string& node_id) {
  return purge_by_node(state.circuits, node_id,
                       [](const CircuitState& c) -> const std::string& { return c.node_id; });
}

}  // namespace quor::runtime::invocation
