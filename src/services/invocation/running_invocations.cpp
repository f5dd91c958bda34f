#include "services/invocation/running_invocations.h"

#include <utility>

namespace quor::runtime::invocation {

RunningInvocation::RunningInvocation(InvocationState& state, std::string invocation_id)
    : state_(&state),
      invocation_id_(std::move(invocation_id)),
      serial_(state.running_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
  state_->running.insert_or_assign(invocation_id_, RunningSlot{serial_, token_});
}

RunningInvocation::RunningInvocation(RunningInvocation&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      invocation_id_(std::move(other.invocation_id_)),
      serial_(other.serial_),
      token_(other.token_) {}

RunningInvocation::~RunningInvocation() {
  if (state_ == nullptr) return;
  // Only this registration's entry: a newer one under the same id stays.
  state_->running.erase_if(invocation_id_,
                           [&](const RunningSlot& slot) { return slot.serial == serial_; });
}

RunningInvocation register_running(InvocationState& state, std::string invocation_id) {
  return RunningInvocation(state, std::move(invocation_id));
}

bool cancel_running(InvocationState& state, const std::string& invocation_id) {
  const auto slot = state.running.get(invocation_id);
  if (!slot) return false;
  slot->token.cancel();
  return true;
}

}  // namespace quor::runtime::invocation
