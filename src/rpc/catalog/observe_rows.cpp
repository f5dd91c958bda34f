// The rows of quor.v1.Observe, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/observe.pb.h"
#include "rpc/catalog/services.h"
#include "services/observe/audit_query.h"
#include "services/observe/event_watch.h"
#include "services/observe/health.h"
#include "services/observe/service_levels.h"

namespace quor::runtime::rpc::catalog {

// Six Observe rows, all wired: four unary, WatchEvents as a server stream, and QueryAuditLog as
// the only row built with unary_encoded instead of unary.
std::vector<MethodRow> observe_rows() {
  // Points at a static literal, so rows holding it stay valid after return.
  constexpr std::string_view kService = "quor.v1.Observe";
  // Method names are passed as literal strings, not derived from the types. For example, the row
  // named GetSLOStatus uses the GetSloStatus message types.
  return {
      unary<v1::HealthRequest, v1::HealthResponse>(kService, "Health", observe::handle_health),
      unary<v1::GetNetworkHealthRequest, v1::GetNetworkHealthResponse>(
          kService, "GetNetworkHealth", observe::handle_get_network_health),
      unary_encoded<v1::QueryAuditLogRequest, v1::QueryAuditLogResponse>(
          kService, "QueryAuditLog", observe::handle_query_audit_log),
      server_stream<v1::WatchEventsRequest, v1::WatchEventsResponse>(kService, "WatchEvents",
                                                                     observe::handle_watch_events),
      unary<v1::GetSloStatusRequest, v1::GetSloStatusResponse>(kService, "GetSLOStatus",
                                                               observe::handle_get_slo_status),
      unary<v1::GetBurnRateRequest, v1::GetBurnRateResponse>(kService, "GetBurnRate",
                                                             observe::handle_get_burn_rate),
  };
}

}  // namespace quor::runtime::rpc::catalog
