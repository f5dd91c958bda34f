#pragma once
// QueryAuditLog: the caller's tenant's entries of the in-memory audit ring, filtered.

#include <asio.hpp>
#include <cstddef>
#include <string>

#include "quor/v1/observe.pb.h"
#include "runtime/mapped_bytes.h"
#include "runtime/sync/shutdown_token.h"
#include "services/common/operation.h"
#include "state/audit_ring.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

// Entries a walk looks at between two checks of its call's end: a few milliseconds of encoding.
inline constexpr std::size_t kAuditWalkBlock = 4096;

// The largest reply a walk encodes: protobuf's own limit on a message.
inline constexpr std::size_t kMaxAuditReplyBytes = 2'147'483'647;

// What one walk of the ring did.
struct AuditWalk {
  std::size_t visited = 0;
  // It stopped because its call ended; what it wrote is then incomplete.
  bool cancelled = false;
  // It stopped because the reply grew past the largest it may be.
  bool too_large = false;
};

// Writes to `out` the bytes of the reply: `head` (its header and error; it holds no entries) with,
// oldest first, each entry of `tenant` in `ring` that the request's filters keep, up to the
// request's positive limit, stopping once more than `max_bytes` are written. The bytes are those
// protobuf gives the whole message, without the reply ever being held as a message: a million
// entries as messages cost several times their encoding, and their freeing as much again. Checks
// `done` before every block of kAuditWalkBlock entries and stops once it is cancelled. Takes as
// long as the ring is big: run it off the call workers.
AuditWalk encode_audit_reply(const AuditRing& ring, const std::string& tenant,
                             const v1::QueryAuditLogRequest& request,
                             const sync::ShutdownToken& done, const v1::QueryAuditLogResponse& head,
                             MappedBytesOutput& out, std::size_t max_bytes = kMaxAuditReplyBytes);

// Oldest first; a positive `limit` keeps the oldest matches. The reply comes encoded. Never ends
// the call with a status, except CANCELLED once the call has ended mid-walk (what was written is
// dropped) and RESOURCE_EXHAUSTED when the reply would pass kMaxAuditReplyBytes.
asio::awaitable<Outcome<MappedBytes>> handle_query_audit_log(const RuntimeContext& ctx,
                                                             v1::QueryAuditLogRequest request,
                                                             OperationContext& call);

}  // namespace quor::runtime::observe
