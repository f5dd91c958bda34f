// FederationHeartbeat on the hub: the rate window, the member's fresh inventory, and the tenant's
// whole view in return.

#include <limits>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/request.h"
#include "services/federation/federation.h"
#include "services/federation/inventory_fingerprint.h"
#include "services/federation/member_registry.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

namespace {

// The result of the member lookup, carried out of the registry callback so that the refusal
// replies are built only after that callback has returned.
enum class MemberCheck { missing, mismatch, refreshed };

// heartbeat_status_check puts the code in the header and, because the code is neither "OK" nor
// "completed", also adds an error body carrying it.
v1::FederationHeartbeatResponse heartbeat_failure(const v1::Envelope* envelope,
                                                  std::string_view code) {
  return heartbeat_status_check(response_header_from_envelope(envelope, code));
}

// Counts the heartbeat in the runtime id's window; true when it is over the limit. A refused
// heartbeat counts too, and only one after the window has run out opens a new window.
bool rate_limited(const RuntimeContext& ctx, const std::string& runtime_id, std::int64_t now) {
  const RuntimeConfig& config = ctx.state->config;
  return ctx.state->federation->heartbeat_windows.with_entry_or_insert(
      runtime_id,
      [now] {
        return HeartbeatWindow{now, 0};
      },
      [&](HeartbeatWindow& window) {
        // Worked example with a 1000 ms span and a limit of 3, for a window that began at t=0. The
        // heartbeats that bring the count to 1, 2 and 3 pass. A fourth before t=1000 makes 4 > 3
        // and is refused. The first heartbeat at t=1000 or later takes the branch below and
        // passes.
        if (saturating_sub(now, window.window_start_unix_ms) <
            config.federation_heartbeat_rate_window_ms) {
          // The count stops at the int32 maximum instead of wrapping, so a flood of heartbeats
          // stays refused rather than falling back under the limit.
          if (window.count < std::numeric_limits<std::int32_t>::max()) ++window.count;
          // Compared as 64-bit values; a count equal to the limit still passes.
          return static_cast<std::int64_t>(window.count) >
                 static_cast<std::int64_t>(config.federation_heartbeat_rate_limit);
        }
        // A heartbeat at or past the window's end starts a new window and counts as its first.
        window.window_start_unix_ms = now;
        window.count = 1;
        return false;
      });
}

// Reads the member's spec version, or 0 when the registry holds no counter for the runtime id or
// holds a null one.
std::uint64_t spec_version_of(const FederationState& fed, const std::string& runtime_id) {
  const auto counter = fed.member_spec_versions.get(runtime_id);
  return counter && *counter ? (*counter)->load() : 0;
}

}  // namespace

v1::FederationHeartbeatResponse heartbeat_status_check(v1::ResponseHeader header) {
  v1::FederationHeartbeatResponse reply;
  // Copied out before the header is moved into the reply, because the status is still read after
  // the move.
  const std::string status = header.status();
  *reply.mutable_header() = std::move(header);
  if (status != "OK" && status != "completed") {
    *reply.mutable_error() = error_new(status, "federation heartbeat failed", false);
  }
  return reply;
}

asio::awaitable<Outcome<v1::FederationHeartbeatResponse>> handle_federation_heartbeat(
    const RuntimeContext& ctx, v1::FederationHeartbeatRequest request, OperationContext& call) {
  (void)call;
  FederationState& fed = *ctx.state->federation;
  const v1::Envelope* envelope = envelope_of(request);
  TenantResult tenant_check = require_envelope_tenant(envelope);
  if (!tenant_check.ok()) co_return heartbeat_failure(envelope, tenant_check.error->code());
  const std::string& tenant = tenant_check.tenant;
  // Both ids are trimmed, so that padding around an id does not key a different rate window or
  // miss the member.
  const std::string runtime_id(trim_unicode(request.runtime_id()));
  const std::string federation_id(trim_unicode(request.federation_id()));
  const std::int64_t now = ctx.clock->now_unix_ms();

  // Checked before the membership lookup, so a runtime id that is not a member still opens and
  // uses up a rate window.
  if (rate_limited(ctx, runtime_id, now))
    co_return heartbeat_failure(envelope, "QUOR_RATE_LIMITED");

  // Computed from the request alone, before the registry entry is touched.
  const std::uint64_t fingerprint = state_fingerprint(request.local_abilities());
  bool inventory_changed = false;
  // Only a member of the caller's tenant and the named federation is refreshed. Its nodes and
  // abilities are replaced wholesale, not merged.
  const MemberCheck check = fed.members.with_entry(runtime_id, [&](FederationMember* member) {
    if (member == nullptr) return MemberCheck::missing;
    if (member->tenant_id != tenant || member->federation_id != federation_id) {
      return MemberCheck::mismatch;
    }
    member->last_heartbeat_unix_ms = now;
    member->nodes.assign(request.local_nodes().begin(), request.local_nodes().end());
    member->abilities.assign(request.local_abilities().begin(), request.local_abilities().end());
    // Set inside the callback and read after it. Only the ability fingerprint is compared, so a
    // change to the node list alone does not move the spec version.
    inventory_changed = member->inventory_fingerprint != fingerprint;
    member->inventory_fingerprint = fingerprint;
    return MemberCheck::refreshed;
  });
  if (check == MemberCheck::missing) co_return heartbeat_failure(envelope, "QUOR_NOT_FOUND");
  if (check == MemberCheck::mismatch) {
    co_return heartbeat_failure(envelope, kCodeForbiddenTenantScope);
  }
  // Each inventory change adds one to the member's spec version counter. The reply reports that
  // counter for the caller and for every member of the tenant.
  if (inventory_changed) {
    fed.member_spec_versions.with_entry_or_insert(
        runtime_id, [] { return std::make_shared<std::atomic<std::uint64_t>>(0); },
        [](const std::shared_ptr<std::atomic<std::uint64_t>>& counter) { counter->fetch_add(1); });
  }

  refresh_member_nodes(fed, runtime_id);
  v1::FederationHeartbeatResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "OK");
  // The reply carries every federated node of the tenant, the caller's own included.
  for (auto& row : tenant_federated_nodes(fed, tenant)) *reply.add_all_nodes() = std::move(row);

  // The in-flight ids are copied out first, so the in-flight entry's callback has returned before
  // any invocation record is read.
  std::vector<std::string> in_flight;
  fed.in_flight.with_entry_read(runtime_id, [&in_flight](const InFlightSet* set) {
    if (set != nullptr) in_flight.assign(set->begin(), set->end());
  });
  for (const std::string& id : in_flight) {
    // Only records still dispatched and of the caller's tenant are resent; ids with no record are
    // skipped.
    fed.invocations.with_entry_read(id, [&](const FederatedInvocationRecord* record) {
      if (record != nullptr && record->tenant_id == tenant &&
          record->state == kFederatedDispatched) {
        *reply.add_pending_invocations() = record->invocation;
      }
    });
  }

  reply.set_federation_spec_version(spec_version_of(fed, runtime_id));
  // Member ids are gathered first and their versions looked up after for_each_read ends; members
  // of other tenants are left out.
  std::vector<std::string> tenant_members;
  fed.members.for_each_read([&](const std::string& id, const FederationMember& member) {
    if (member.tenant_id == tenant) tenant_members.push_back(id);
  });
  auto& versions = *reply.mutable_federation_member_spec_versions();
  for (const std::string& id : tenant_members) versions[id] = spec_version_of(fed, id);
  co_return reply;
}

}  // namespace quor::runtime::federation
