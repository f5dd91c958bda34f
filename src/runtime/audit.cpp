#include "runtime/audit.h"

#include <optional>

#include "quor/console_logger.h"
#include "quor/v1/observe.pb.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "runtime/sync/broadcast.h"
#include "runtime/wal.h"
#include "state/runtime_state.h"

namespace quor::runtime {

namespace {

// The write-ahead-log side of one append. Filled inside the ring's critical section, so the
// items take their places in the log queue in sequence order; the waiting for room happens
// after the lock is gone.
struct WalHandOff {
  // Our own reference keeps the queue open until this entry is in it.
  std::shared_ptr<WalSender> sender;
  std::optional<sync::SendTicket> ticket;
};

asio::awaitable<void> finish_wal_hand_off(WalWriterHandle& wal, const WalHandOff& hand_off,
                                          std::uint64_t seq) {
  if (!hand_off.ticket || (!hand_off.ticket->waiting() && !hand_off.ticket->sent())) {
    QUOR_LOG_ERROR(kWalLogTarget,
                   "audit wal: queue closed before sending seq " + std::to_string(seq));
    co_return;
  }
  if (!hand_off.ticket->waiting()) co_return;
  const std::uint64_t before = wal.backpressure_count().fetch_add(1);
  if (before % 1000 == 0) {
    QUOR_LOG_WARN(kWalLogTarget, "audit wal: channel full, applying back-pressure " +
                                     std::to_string(before + 1) + " times total");
  }
  if (!co_await hand_off.ticket->wait()) {
    QUOR_LOG_ERROR(kWalLogTarget,
                   "audit wal: queue closed while sending seq " + std::to_string(seq));
  }
}

}  // namespace

asio::awaitable<void> audit_append(const RuntimeContext& ctx, std::string_view request_id,
                                   std::string_view tenant_id, std::string_view node_id,
                                   std::string_view action, std::string_view outcome,
                                   std::string detail_json) {
  RuntimeState& st = *ctx.state;
  AuditEntry entry;
  entry.timestamp_unix_ms = ctx.clock->now_unix_ms();
  entry.entry_id = new_prefixed_id("audit");
  entry.request_id = std::string(request_id);
  entry.tenant_id = std::string(tenant_id);
  entry.node_id = std::string(node_id);
  entry.action = std::string(action);
  entry.outcome = std::string(outcome);
  entry.detail_json = std::move(detail_json);

  // Everything that copies is done before the ring's lock is taken.
  v1::WatchEventsResponse event;
  event.set_event_id(new_prefixed_id("evt"));
  event.set_event_type("audit." + entry.action);
  event.set_tenant_id(entry.tenant_id);
  event.set_node_id(entry.node_id);
  event.set_request_id(entry.request_id);
  event.set_detail_json(entry.detail_json);
  event.set_timestamp_unix_ms(entry.timestamp_unix_ms);
  WalWriterHandle* const wal = st.wal_writer.get();
  std::optional<WalItem> wal_item;
  if (wal != nullptr) wal_item.emplace(WalItem{entry, 0});

  WalHandOff hand_off;
  const std::uint64_t seq = st.audit_ring.append(
      std::move(entry), st.audit_seq, st.config.audit_capacity, [&](std::uint64_t number) {
        if (wal == nullptr) return;
        // Taken here: once shutdown has taken the sending end, no later number reaches the log.
        hand_off.sender = wal->sender();
        if (!hand_off.sender) return;
        wal_item->seq = number;
        hand_off.ticket.emplace(hand_off.sender->queue().send_in_order(std::move(*wal_item)));
      });
  // Only a full queue makes this wait: the request does not finish before its entry is queued.
  if (wal != nullptr) co_await finish_wal_hand_off(*wal, hand_off, seq);

  if (st.event_tx->send(std::move(event)) == 0) {
    note_broadcast_drop(st.event_tx_dropped, kAuditLogTarget, "event_tx", "action", action);
  }
}

asio::awaitable<void> append_audit_records(const RuntimeContext& ctx,
                                           std::vector<PendingAuditRecord> batch) {
  for (auto& r : batch) {
    co_await audit_append(ctx, r.request_id, r.tenant_id, r.node_id, r.action, r.outcome,
                          std::move(r.detail_json));
  }
}

}  // namespace quor::runtime
