#include "services/observe/tenant_counts.h"

#include <string>

namespace quor::runtime::observe {

namespace {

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
  return count_where_tenant(state.nodes, tenant, [](const NodeRecord& r) -> std::string_view {
    return r.node.tenant_id();
  });
}

std::uint64_t count_tenant_installs(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(
      state.installs, tenant,
      [](const CapabilityInstall& r) -> std::string_view { return r.tenant_id; });
}

std::uint64_t count_tenant_invocations(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(
      state.invocations, tenant,
      [](const InvocationRecord& r) -> std::string_view { return r.tenant_id; });
}

std::uint64_t count_tenant_missions(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(state.missions, tenant,
                            [](const Mission& r) -> std::string_view { return r.tenant_id; });
}

std::uint64_t count_tenant_streams(const RuntimeState& state, std::string_view tenant) {
  return count_where_tenant(state.streams, tenant,
                            [](const StreamSession& r) -> std::string_view { return r.tenant_id; });
}

}  // namespace quor::runtime::observe
