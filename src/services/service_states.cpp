/*
 * Builds one RuntimeState from a configuration and gives it a new state object for every service
 * before any handler can reach it. Identity and invocation state are built from the configuration
 * the new RuntimeState holds, and identity also from the clock read once at this moment. The
 * mission state is wired to the in-process invoke handler. The federation state gets an empty hub
 * connection slot of its own.
 */
#include "services/service_states.h"

#include "runtime/clock.h"
#include "services/admin/admin_state.h"
#include "services/capability/capability_state.h"
#include "services/common/token_registry.h"
#include "services/control_plane/control_plane_state.h"
#include "services/execution/execution_state.h"
#include "services/federation/federation_state.h"
#include "services/hub_link/hub_connection_slot.h"
#include "services/identity/identity_state.h"
#include "services/invocation/invocation_state.h"
#include "services/invocation/invoke_handler.h"
#include "services/mission/mission_state.h"
#include "services/payload_transfer/payload_transfer_state.h"
#include "services/policy/policy_state.h"
#include "services/stream/stream_state.h"
#include "services/voice/voice_state.h"
#include "state/runtime_state.h"

namespace quor::runtime {

std::shared_ptr<RuntimeState> make_runtime_state(RuntimeConfig config) {
  auto state = std::make_shared<RuntimeState>(std::move(config));
  // The configuration was moved into the state, so the copy held there is the one every
  // constructor below reads.
  const RuntimeConfig& c = state->config;
  state->tokens = std::make_shared<TokenRegistry>();
  state->admin = std::make_shared<admin::AdminState>();
  state->capability = std::make_shared<capability::CapabilityState>();
  state->control_plane = std::make_shared<control_plane::ControlPlaneState>();
  state->execution = std::make_shared<execution::ExecutionState>();
  state->federation = std::make_shared<federation::FederationState>();
  state->federation->hub_connection = std::make_shared<hub_link::HubConnectionSlot>();
  state->identity = std::make_shared<identity::IdentityState>(c, now_unix_ms());
  state->invocation = std::make_shared<invocation::InvocationState>(c);
  state->mission = std::make_shared<mission::MissionState>();
  // Mission steps run as ordinary in-process invocations.
  state->mission->invoke = invocation::handle_invoke;
  state->payload_transfer = std::make_shared<payload_transfer::PayloadTransferState>();
  state->policy = std::make_shared<policy::PolicyState>();
  state->stream = std::make_shared<stream::StreamState>();
  state->voice = std::make_shared<voice::VoiceState>();
  return state;
}

}  // namespace quor::runtime
