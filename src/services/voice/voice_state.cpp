/*
 * Builds the voice state's two event channels, call events and transport events, each sized by its
 * own watcher capacity.
 */
#include "services/voice/voice_state.h"

#include "runtime/sync/broadcast.h"

namespace quor::runtime::voice {

VoiceState::VoiceState()
    : call_events(std::make_shared<sync::Broadcast<v1::CallEvent>>(kCallEventCapacity)),
      transport_events(
          std::make_shared<sync::Broadcast<v1::VoiceTransportEvent>>(kTransportEventCapacity)) {}

VoiceState::~VoiceState() = default;

}  // namespace quor::runtime::voice
