// The rows of quor.v1.ControlPlane, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/control.pb.h"
#include "rpc/catalog/services.h"
#include "services/control_plane/control_plane.h"

namespace quor::runtime::rpc::catalog {

// Builds the 14 ControlPlane rows: 13 unary and WatchMembership as the only server stream. Each
// row is wired to a handler from control_plane.h, and the cp alias only shortens the handler
// names. These are the first rows all_rows gathers, so they open Catalog::rows().
std::vector<MethodRow> control_plane_rows() {
  namespace cp = control_plane;
  // Passed as the service name to every row below. Any path shared with another row anywhere in
  // the catalog makes the Catalog constructor throw std::logic_error on the first call to
  // service_catalog().
  constexpr std::string_view kService = "quor.v1.ControlPlane";
  // RegisterNode becomes entry zero of Catalog::rows() and WatchMembership the fourteenth.
  // Catalog::find does not depend on this order because it looks rows up through the path index,
  // so reordering entries changes only what rows() walks through.
  return {
      unary<v1::RegisterNodeRequest, v1::RegisterNodeResponse>(kService, "RegisterNode",
                                                               cp::handle_register_node),
      unary<v1::HeartbeatRequest, v1::HeartbeatResponse>(kService, "Heartbeat",
                                                         cp::handle_heartbeat),
      unary<v1::DrainNodeRequest, v1::DrainNodeResponse>(kService, "DrainNode",
                                                         cp::handle_drain_node),
      unary<v1::UndrainNodeRequest, v1::UndrainNodeResponse>(kService, "UndrainNode",
                                                             cp::handle_undrain_node),
      unary<v1::QuarantineNodeRequest, v1::QuarantineNodeResponse>(kService, "QuarantineNode",
                                                                   cp::handle_quarantine_node),
      unary<v1::DeregisterNodeRequest, v1::DeregisterNodeResponse>(kService, "DeregisterNode",
                                                                   cp::handle_deregister_node),
      unary<v1::GetNodeTrustRequest, v1::GetNodeTrustResponse>(kService, "GetNodeTrust",
                                                               cp::handle_get_node_trust),
      unary<v1::SetNodeTrustRequest, v1::SetNodeTrustResponse>(kService, "SetNodeTrust",
                                                               cp::handle_set_node_trust),
      unary<v1::ListNodesRequest, v1::ListNodesResponse>(kService, "ListNodes",
                                                         cp::handle_list_nodes),
      unary<v1::GetNodeRequest, v1::GetNodeResponse>(kService, "GetNode", cp::handle_get_node),
      unary<v1::ResolveNodeRequest, v1::ResolveNodeResponse>(kService, "ResolveNode",
                                                             cp::handle_resolve_node),
      unary<v1::GetDeviceOverviewRequest, v1::GetDeviceOverviewResponse>(
          kService, "GetDeviceOverview", cp::handle_get_device_overview),
      unary<v1::ListDeviceOverviewsRequest, v1::ListDeviceOverviewsResponse>(
          kService, "ListDeviceOverviews", cp::handle_list_device_overviews),
      server_stream<v1::WatchMembershipRequest, v1::WatchMembershipResponse>(
          kService, "WatchMembership", cp::handle_watch_membership),
  };
}

}  // namespace quor::runtime::rpc::catalog
