// The rows of quor.v1.CapabilityLifecycle, in declaration order. A row without an operation
// answers UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/capability.pb.h"
#include "rpc/catalog/services.h"
#include "services/capability/install_pipeline.h"

namespace quor::runtime::rpc::catalog {

// Builds the 23 CapabilityLifecycle rows: 22 unary and one server stream, WatchCapabilityEvents.
// InstallCapability is the only row given an operation, capability::handle_install_capability. The
// other 22 rows pass only the service and the method name. The vector is returned by value, and
// all_rows in catalog.cpp moves each row out of it in turn. The order here is therefore the order
// these rows take in Catalog::rows(), right after the control-plane rows.
std::vector<MethodRow> capability_lifecycle_rows() {
  // Passed as the service name to every row in this list. If any two rows anywhere in the catalog
  // end up with the same path, the Catalog constructor throws std::logic_error on the first call
  // to service_catalog().
  constexpr std::string_view kService = "quor.v1.CapabilityLifecycle";
  // Each entry names its request and response message types as template arguments. A handler can
  // only be passed once its header is included above; install_pipeline.h is the only service
  // header here, and it serves InstallCapability. Entry order sets only the position in rows(),
  // because find goes through the path index.
  return {
      unary<v1::PublishPackageRequest, v1::PublishPackageResponse>(kService, "PublishPackage"),
      unary<v1::GetPackageRequest, v1::GetPackageResponse>(kService, "GetPackage"),
      unary<v1::DeprecatePackageRequest, v1::DeprecatePackageResponse>(kService,
                                                                       "DeprecatePackage"),
      unary<v1::SignPackageRequest, v1::SignPackageResponse>(kService, "SignPackage"),
      unary<v1::PromotePackageRequest, v1::PromotePackageResponse>(kService, "PromotePackage"),
      unary<v1::CreateRolloutRequest, v1::CreateRolloutResponse>(kService, "CreateRollout"),
      unary<v1::GetRolloutRequest, v1::GetRolloutResponse>(kService, "GetRollout"),
      unary<v1::PauseRolloutRequest, v1::PauseRolloutResponse>(kService, "PauseRollout"),
      unary<v1::ResumeRolloutRequest, v1::ResumeRolloutResponse>(kService, "ResumeRollout"),
      unary<v1::AbortRolloutRequest, v1::AbortRolloutResponse>(kService, "AbortRollout"),
      unary<v1::InstallCapabilityRequest, v1::InstallCapabilityResponse>(
          kService, "InstallCapability", capability::handle_install_capability),
      unary<v1::ActivateCapabilityRequest, v1::ActivateCapabilityResponse>(kService,
                                                                           "ActivateCapability"),
      unary<v1::DeactivateCapabilityRequest, v1::DeactivateCapabilityResponse>(
          kService, "DeactivateCapability"),
      unary<v1::RollbackCapabilityRequest, v1::RollbackCapabilityResponse>(kService,
                                                                           "RollbackCapability"),
      unary<v1::RevokeCapabilityRequest, v1::RevokeCapabilityResponse>(kService,
                                                                       "RevokeCapability"),
      unary<v1::UninstallCapabilityRequest, v1::UninstallCapabilityResponse>(kService,
                                                                             "UninstallCapability"),
      unary<v1::ListNodeCapabilitiesRequest, v1::ListNodeCapabilitiesResponse>(
          kService, "ListNodeCapabilities"),
      unary<v1::QueryCapabilitiesRequest, v1::QueryCapabilitiesResponse>(kService,
                                                                         "QueryCapabilities"),
      unary<v1::ResolveCapabilityRequest, v1::ResolveCapabilityResponse>(kService,
                                                                         "ResolveCapability"),
      unary<v1::GrantConsentRequest, v1::GrantConsentResponse>(kService, "GrantConsent"),
      unary<v1::RevokeConsentRequest, v1::RevokeConsentResponse>(kService, "RevokeConsent"),
      unary<v1::ListConsentsRequest, v1::ListConsentsResponse>(kService, "ListConsents"),
      server_stream<v1::WatchCapabilityEventsRequest, v1::WatchCapabilityEventsResponse>(
          kService, "WatchCapabilityEvents"),
  };
}

}  // namespace quor::runtime::rpc::catalog
