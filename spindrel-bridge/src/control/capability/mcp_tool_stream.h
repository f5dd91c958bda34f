#pragma once

#include "common/session_registry.h"
#include "common/stream_registry.h"
#include "control/operation_frame.h"
#include "records/record.h"

namespace quor::bridge::capability {

// Opens a streamed call of one tool and files it under a new stream handle, whose pump moves
// each chunk message into the handle's channel for `stream_next`. A session holds at most 16
// streams of any kind; the slot is taken before the call opens. Answers "stream_handle" and
// "tool_name".
OperationResult call_mcp_tool_stream_open(const records::Record& request,
                                          const BridgeSession& session,
                                          SessionHandle session_handle);

}  // namespace quor::bridge::capability
