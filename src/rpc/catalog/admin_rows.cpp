// The rows of quor.v1.Admin, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/admin.pb.h"
#include "rpc/catalog/services.h"
#include "services/admin/admin.h"

namespace quor::runtime::rpc::catalog {

std::vector<MethodRow> admin_rows() {
  constexpr std::string_view kService = "quor.v1.Admin";
  return {
      unary<v1::FailoverRequest, v1::FailoverResponse>(kService, "Failover",
                                                       admin::handle_failover),
      unary<v1::SnapshotRequest, v1::SnapshotResponse>(kService, "Snapshot",
                                                       admin::handle_snapshot),
      unary<v1::RecoverRequest, v1::RecoverResponse>(kService, "Recover", admin::handle_recover),
      unary<v1::GetComponentStatusRequest, v1::GetComponentStatusResponse>(
          kService, "GetComponentStatus", admin::handle_get_component_status),
      unary<v1::ReloadLimitsRequest, v1::ReloadLimitsResponse>(kService, "ReloadLimits",
                                                               admin::handle_reload_limits),
      unary<v1::ReloadBootstrapConfigRequest, v1::ReloadBootstrapConfigResponse>(
          kService, "ReloadBootstrapConfig", admin::handle_reload_bootstrap_config),
  };
}

}  // namespace quor::runtime::rpc::catalog
