#include "runtime/audit.h"

#include "quor/console_logger.h"
#include "quor/v1/observe.pb.h"
#include "runtime/sync/broadcast.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/publish.h"
#include "runtime/wal.h"
#include "state/runtime_state.h"

namespace quor::runtime {

namespace {

constexpr std::string_view kWalTarget = "quor_runtime::runtime::wal";
constexpr std::string_view kAuditTarget = "quor_runtime::runtime::audit";

asio::awaitable<void> hand_to_wal(WalWriterHandle& wal, const AuditEntry& entry,
                                  std::uint64_t seq) {
  // Our own reference keeps the queue open until this entry is in it.
  std::shared_ptr<WalSender> sender = wal.sender();
  if (!sender) {
    QUOR_LOG_ERROR(kWalTarget, "audit wal: queue closed before sending seq " + std::to_string(seq));
    co_return;
  }
  WalItem item{entry, seq};
  switch (sender->queue().try_send(item)) {
    case sync::TrySendResult::sent:
      co_return;
    case sync::TrySendResult::closed:
      QUOR_LOG_ERROR(kWalTarget,
                     "audit wal: queue closed before sending seq " + std::to_string(seq));
      co_return;
    case sync::TrySendResult::full:
      break;
  }
  const std::uint64_t before = wal.backpressure_count().fetch_add(1);
  if (before % 1000 == 0) {
    QUOR_LOG_WARN(kWalTarget, "audit wal: channel full, applying back-pressure " +
                                  std::to_string(before + 1) + " times total");
  }
  if (!co_await sender->queue().send(std::move(item))) {
    QUOR_LOG_ERROR(kWalTarget,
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

  {
    auto ring = co_await st.audit_ring.lock();
    if (!ring->empty() && ring->size() >= st.config.audit_capacity) ring->pop_front();
    ring->push_back(entry);
  }
  const std::uint64_t seq = st.audit_seq.fetch_add(1);
  if (st.wal_writer) co_await hand_to_wal(*st.wal_writer, entry, seq);

  v1::WatchEventsResponse event;
  event.set_event_id(new_prefixed_id("evt"));
  event.set_event_type("audit." + entry.action);
  event.set_tenant_id(entry.tenant_id);
  event.set_node_id(entry.node_id);
  event.set_request_id(entry.request_id);
  event.set_detail_json(entry.detail_json);
  event.set_timestamp_unix_ms(entry.timestamp_unix_ms);
  if (st.event_tx->send(std::move(event)) == 0) {
    note_broadcast_drop(st.event_tx_dropped, kAuditTarget, "event_tx", "action", entry.action);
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
