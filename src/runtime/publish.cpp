/*
 * Builds membership events and state-change records as protobuf messages and sends them on the
 * broadcast channels held in RuntimeState. Each message gets a fresh prefixed id. A membership
 * event that has a tenant also has its id recorded in an event-to-tenant index, which is shared
 * through the state and kept to a bounded size. A send that reaches no receiver returns 0 and goes
 * to note_broadcast_drop, which bumps that channel's atomic counter and logs only some of the
 * drops.
 */
#include "runtime/publish.h"

#include "quor/console_logger.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "runtime/audit.h"
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"
#include "state/runtime_state.h"

namespace quor::runtime {

namespace {

// Upper bound on event ids kept in the tenant index; past it the oldest ids are forgotten first.
constexpr std::size_t kMembershipIndexLimit = 8192;
constexpr std::string_view kRuntimeTarget = "quor_runtime::runtime";

// Maps the event id to its tenant, then appends the id to the insertion-order queue under its
// mutex. Each entry pushed beyond the limit evicts the oldest id from both structures: the 8193rd
// id pops one key and erases its map entry, leaving 8192.
void index_event_tenant(RuntimeState& state, const std::string& event_id,
                        std::string_view tenant_id) {
  state.membership_event_tenants.insert_or_assign(event_id, std::string(tenant_id));
  std::lock_guard lock(state.membership_event_order.mu);
  auto& keys = state.membership_event_order.keys;
  keys.push_back(event_id);
  while (keys.size() > kMembershipIndexLimit) {
    state.membership_event_tenants.erase(keys.front());
    keys.pop_front();
  }
}

}  // namespace

void note_broadcast_drop(std::atomic<std::uint64_t>& counter, std::string_view target,
                         std::string_view channel, std::string_view field_name,
                         std::string_view field_value) {
  // fetch_add returns the count before this drop, so 0 marks the first one. The drops counted as
  // 100, 200, … are logged at debug level with total_dropped 101, 201, …
  const std::uint64_t before = counter.fetch_add(1, std::memory_order_relaxed);
  if (before == 0) {
    QUOR_LOG_WARN(target,
                  "broadcast: " + std::string(channel) +
                      " send dropped: first message dropped (no subscribers)",
                  {{field_name, std::string(field_value)}});
  } else if (before % 100 == 0) {
    QUOR_LOG_DEBUG(
        target, "broadcast: " + std::string(channel) + " send dropped (no receivers)",
        {{field_name, std::string(field_value)}, {"total_dropped", std::to_string(before + 1)}});
  }
}

// Events without a tenant are not indexed. For those with one, the index entry is in place before
// the event is sent.
void publish_membership_event(const RuntimeContext& ctx, std::string_view event_type,
                              std::string_view node_id, std::int32_t state,
                              std::int32_t trust_level, std::string_view reason,
                              std::string_view tenant_id, std::int64_t timestamp_unix_ms) {
  RuntimeState& st = *ctx.state;
  v1::WatchMembershipResponse event;
  event.set_event_id(new_prefixed_id("member"));
  if (!tenant_id.empty()) index_event_tenant(st, event.event_id(), tenant_id);
  event.set_event_type(std::string(event_type));
  event.set_node_id(std::string(node_id));
  event.set_state(state);
  event.set_trust_level(trust_level);
  event.set_reason(std::string(reason));
  event.set_timestamp_unix_ms(timestamp_unix_ms);
  // A send that reached no receiver returns 0; the event is discarded and the caller is not told.
  if (st.membership_tx->send(std::move(event)) == 0) {
    note_broadcast_drop(st.membership_tx_dropped, kRuntimeTarget, "membership_tx", "event_type",
                        event_type);
  }
}

void publish_membership_events(const RuntimeContext& ctx, std::vector<MembershipChange> batch) {
  for (const auto& c : batch) {
    publish_membership_event(ctx, c.event_type, c.node_id, c.state, c.trust_level, c.reason,
                             c.tenant_id, c.timestamp_unix_ms);
  }
}

void publish_state_change(const RuntimeContext& ctx, std::string_view resource_type,
                          std::string_view change_type, std::string_view resource_id,
                          std::string_view summary, std::map<std::string, std::string> attributes) {
  RuntimeState& st = *ctx.state;
  v1::WatchStateChangesResponse change;
  change.set_change_id(new_prefixed_id("sc"));
  change.set_category(std::string(resource_type));  // the resource type travels in field 2
  change.set_change_type(std::string(change_type));
  change.set_resource_id(std::string(resource_id));
  change.set_summary(std::string(summary));
  for (auto& [k, v] : attributes) (*change.mutable_attributes())[k] = std::move(v);
  // Stamped from the context clock at publish time, whereas membership events carry the caller's
  // timestamp.
  change.set_timestamp_unix_ms(ctx.clock->now_unix_ms());
  if (st.state_changes_tx->send(std::move(change)) == 0) {
    // Drops on this channel are logged under the audit target, not the runtime target.
    note_broadcast_drop(st.state_changes_tx_dropped, kAuditLogTarget, "state_changes_tx",
                        "change_type", change_type);
  }
}

}  // namespace quor::runtime
