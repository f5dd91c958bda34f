// The rows of quor.v1.CapabilityLifecycle, in declaration order. A row without an operation
// answers UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/capability.pb.h"
#include "rpc/catalog/services.h"
#include "services/capability/capability_watch.h"
#include "services/capability/consents.h"
#include "services/capability/discovery.h"
#include "services/capability/install_pipeline.h"
#include "services/capability/install_transitions.h"
#include "services/capability/packages.h"
#include "services/capability/rollouts.h"

namespace quor::runtime::rpc::catalog {

// Builds the 23 CapabilityLifecycle rows: 22 unary and WatchCapabilityEvents as the only server
// stream. Every row is given an operation from the capability namespace, and the seven capability
// headers included above supply those handlers. The vector is returned by value, and all_rows in
// catalog.cpp moves the rows one by one into the shared vector. This list order is therefore the
// order these rows take in Catalog::rows(), right after the control-plane rows.
std::vector<MethodRow> capability_lifecycle_rows() {
  // Passed as the service name to every row below. If any two rows across all services end up with
  // the same path, the Catalog constructor throws std::logic_error while service_catalog() builds
  // its static. Nothing is registered in that case, and the next call tries again.
  constexpr std::string_view kService = "quor.v1.CapabilityLifecycle";
  // Each entry names its request and response message types as template arguments and gives its
  // handler last. The first 22 go through unary and WatchCapabilityEvents goes through
  // server_stream, so a method that moves between unary and streaming changes its maker and its
  // handler together. Entry order affects only rows(); find matches through the path index
  // whatever the order.
  return {
      unary<v1::PublishPackageRequest, v1::PublishPackageResponse>(
          kService, "PublishPackage", capability::handle_publish_package),
      unary<v1::GetPackageRequest, v1::GetPackageResponse>(kService, "GetPackage",
                                                           capability::handle_get_package),
      unary<v1::DeprecatePackageRequest, v1::DeprecatePackageResponse>(
          kService, "DeprecatePackage", capability::handle_deprecate_package),
      unary<v1::SignPackageRequest, v1::SignPackageResponse>(kService, "SignPackage",
                                                             capability::handle_sign_package),
      unary<v1::PromotePackageRequest, v1::PromotePackageResponse>(
          kService, "PromotePackage", capability::handle_promote_package),
      unary<v1::CreateRolloutRequest, v1::CreateRolloutResponse>(kService, "CreateRollout",
                                                                 capability::handle_create_rollout),
      unary<v1::GetRolloutRequest, v1::GetRolloutResponse>(kService, "GetRollout",
                                                           capability::handle_get_rollout),
      unary<v1::PauseRolloutRequest, v1::PauseRolloutResponse>(kService, "PauseRollout",
                                                               capability::handle_pause_rollout),
      unary<v1::ResumeRolloutRequest, v1::ResumeRolloutResponse>(kService, "ResumeRollout",
                                                                 capability::handle_resume_rollout),
      unary<v1::AbortRolloutRequest, v1::AbortRolloutResponse>(kService, "AbortRollout",
                                                               capability::handle_abort_rollout),
      unary<v1::InstallCapabilityRequest, v1::InstallCapabilityResponse>(
          kService, "InstallCapability", capability::handle_install_capability),
      unary<v1::ActivateCapabilityRequest, v1::ActivateCapabilityResponse>(
          kService, "ActivateCapability", capability::handle_activate_capability),
      unary<v1::DeactivateCapabilityRequest, v1::DeactivateCapabilityResponse>(
          kService, "DeactivateCapability", capability::handle_deactivate_capability),
      unary<v1::RollbackCapabilityRequest, v1::RollbackCapabilityResponse>(
          kService, "RollbackCapability", capability::handle_rollback_capability),
      unary<v1::RevokeCapabilityRequest, v1::RevokeCapabilityResponse>(
          kService, "RevokeCapability", capability::handle_revoke_capability),
      unary<v1::UninstallCapabilityRequest, v1::UninstallCapabilityResponse>(
          kService, "UninstallCapability", capability::handle_uninstall_capability),
      unary<v1::ListNodeCapabilitiesRequest, v1::ListNodeCapabilitiesResponse>(
          kService, "ListNodeCapabilities", capability::handle_list_node_capabilities),
      unary<v1::QueryCapabilitiesRequest, v1::QueryCapabilitiesResponse>(
          kService, "QueryCapabilities", capability::handle_query_capabilities),
      unary<v1::ResolveCapabilityRequest, v1::ResolveCapabilityResponse>(
          kService, "ResolveCapability", capability::handle_resolve_capability),
      unary<v1::GrantConsentRequest, v1::GrantConsentResponse>(kService, "GrantConsent",
                                                               capability::handle_grant_consent),
      unary<v1::RevokeConsentRequest, v1::RevokeConsentResponse>(kService, "RevokeConsent",
                                                                 capability::handle_revoke_consent),
      unary<v1::ListConsentsRequest, v1::ListConsentsResponse>(kService, "ListConsents",
                                                               capability::handle_list_consents),
      server_stream<v1::WatchCapabilityEventsRequest, v1::WatchCapabilityEventsResponse>(
          kService, "WatchCapabilityEvents", capability::handle_watch_capability_events),
  };
}

}  // namespace quor::runtime::rpc::catalog
