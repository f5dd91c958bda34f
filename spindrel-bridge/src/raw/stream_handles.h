#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "common/stream_registry.h"

namespace quor::bridge {

struct BridgeSession;

namespace records {
class Record;
}

namespace raw {

// Opens a server-streaming (StreamOpenRequest) or bidirectional (BidiStreamOpenRequest) call
// and registers it under a new stream handle, whose pump keeps reading replies into the
// handle's bounded item channel. Answers {"ok", "path", "stream_handle"}.
Expected<nlohmann::json> server_stream_open(const BridgeSession& session,
                                            SessionHandle session_handle,
                                            const records::Record& request);
Expected<nlohmann::json> bidi_stream_open(const BridgeSession& session,
                                          SessionHandle session_handle,
                                          const records::Record& request);

// The next item of a handle, waiting at most `wait_ms`; a handle that ended is removed.
Expected<nlohmann::json> stream_next(StreamHandle handle, std::uint64_t wait_ms);
// One more request message on a bidirectional handle, or the close of its request side.
Expected<nlohmann::json> bidi_stream_send(StreamHandle handle, const records::Record& request);
Expected<nlohmann::json> stream_close(StreamHandle handle);

}  // namespace raw
}  // namespace quor::bridge
