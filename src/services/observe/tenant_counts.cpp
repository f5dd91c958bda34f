/*
 * Counts how many records in each of five shared maps belong to one tenant. All five counts share
 * one template, which walks a map under read access and compares each record's tenant, given by a
 * per-map accessor, with the one asked for. Every count is a full walk, so its cost grows with the
 * whole map, not with the tenant's share of it.
 */
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/observe/tenant_counts.h"
#include "services/stream/stream_state.h"
#include "state/runtime_state.h"

#include <string>

namespace quor::runtime::observe {

namespace {

// The accessor returns a string_view into the record, valid only during that visit; comparing
// inside the callback keeps the view from outliving the record.
template <typename Map, typename TenantOf>
std::uint64_t count_where_tenant(const Map& map, std::string_view tenant, TenantOf tenant_of) {
  std::uint64_t count = 0;
  map.for_each_read([&](const std::string&, const auto& record) {
    if (tenant_of(record) == tenant) ++count;
  });
  return count;
}

}  // namespace

std::uint64_t count_tenant_nodes(const RuntimeState& state, std::string_view tenant) {
  // A node's tenant is read from its protobuf message, whereas the other records keep a plain
  // tenant_id field.
  return count_where_tenant(state.control_plane->nodes, tenant, [](const NodeRecord& r) -> std::string_view {
    return r.node.tenant_id();
  });
}

std::uint64_t count_tenant_installs(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(
      state.capability->installs, tenant,
      [](const CapabilityInstall& r) -> std::string_view { return r.tenant_id; });
}

std::uint64_t count_tenant_invocations(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(
      state.invocation->invocations, tenant,
      [](const InvocationRecord& r) -> std::string_view { return r.tenant_id; });
}

std::uint64_t count_tenant_missions(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(state.mission->missions, tenant,
                            [](const Mission& r) -> std::string_view { return r.tenant_id; });
}

std::uint64_t count_tenant_streams(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(state.stream->streams, tenant,
                            [](const StreamSession& r) -> std::string_view { return r.tenant_id; });
}

}  // namespace quor::runtime::observe
