#pragma once
// The stream sessions and the channel their events go out on.

#include <memory>
#include <string>

#include "quor/v1/stream.pb.h"
#include "runtime/sync/broadcast.h"
#include "runtime/sync/sharded_map.h"

namespace quor::runtime {

struct StreamSession {
  std::string tenant_id{};
  std::string node_id{};
  // "open" while the stream carries frames.
  std::string state{};
};

namespace stream {

struct StreamState {
  sync::ShardedMap<std::string, StreamSession> streams;
  std::shared_ptr<sync::Broadcast<v1::WatchStreamEventsResponse>> stream_events_tx =
      std::make_shared<sync::Broadcast<v1::WatchStreamEventsResponse>>(8192);
};

}  // namespace stream
}  // namespace quor::runtime
