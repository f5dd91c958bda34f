/*
 * Builds the shared stream state: each instance starts a frame broadcast channel and an event
 * broadcast channel, each holding kStreamChannelCapacity items.
 */
#include "services/stream/stream_state.h"

#include "runtime/sync/broadcast.h"

namespace quor::runtime::stream {

StreamState::StreamState()
    : stream_frames_tx(std::make_shared<sync::Broadcast<v1::StreamFrame>>(kStreamChannelCapacity)),
      stream_events_tx(std::make_shared<sync::Broadcast<StreamEvent>>(kStreamChannelCapacity)) {}

StreamState::~StreamState() = default;

}  // namespace quor::runtime::stream
