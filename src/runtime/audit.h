#pragma once
// The audit trail: every recorded operation goes to the in-memory ring, to the write-ahead log
// (when enabled) with its sequence number, and to event watchers.

#include <asio.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"

namespace quor::runtime {

// The log target of the audit trail's messages, wherever they are written from.
inline constexpr std::string_view kAuditLogTarget = "quor_runtime::runtime::audit";

// Never fails its caller. Takes the ring's lock only briefly, never across a suspension; suspends
// only when the log queue is full, until there is room (back-pressure), so a request does not
// finish before its audit entry is queued. Entries reach the ring and the log queue in sequence
// order.
asio::awaitable<void> audit_append(const RuntimeContext& ctx, std::string_view request_id,
                                   std::string_view tenant_id, std::string_view node_id,
                                   std::string_view action, std::string_view outcome,
                                   std::string detail_json);

// Appends each record in list order, one after the other.
asio::awaitable<void> append_audit_records(const RuntimeContext& ctx,
                                           std::vector<PendingAuditRecord> batch);

}  // namespace quor::runtime
