// Activation and uninstall of an install on a node.
#include <cstdint>
#include <utility>

#include "control/capability/capability_operations.h"
#include "control/sdk_operation.h"
#include "quor/v1/capability.pb.h"

namespace quor::bridge::capability {
namespace {

namespace v1 = quor::v1;
using nlohmann::json;

// The three lifecycle methods used by the single-call helpers and by activate_capability.
constexpr SdkMethod kActivate{"sdk-activate-capability",
                              "/quor.v1.CapabilityLifecycle/ActivateCapability",
                              "activate_capability"};
constexpr SdkMethod kDeactivate{"sdk-deactivate-capability",
                                "/quor.v1.CapabilityLifecycle/DeactivateCapability",
                                "deactivate_capability"};
constexpr SdkMethod kUninstall{"sdk-uninstall-capability",
                               "/quor.v1.CapabilityLifecycle/UninstallCapability",
                               "uninstall_capability"};

// Used only by listed_inactive, to look for the install before a deactivation.
constexpr SdkMethod kListNode{"sdk-list-node-capabilities",
                              "/quor.v1.CapabilityLifecycle/ListNodeCapabilities",
                              "list_node_capabilities"};

// Used when the request gives no deactivate_reason.
constexpr const char* kDefaultDeactivateReason = "server-managed-uninstall";
// The install state in which the runtime serves an install and refuses to uninstall it.
constexpr std::int32_t kInstallActivated = 6;

// Whether the node lists the install in a state other than activated (never activated, or
// deactivated already), where a deactivation would only be refused. An install the node does
// not list, or a listing that fails, leaves the deactivation to answer with its own texts.
bool listed_inactive(const BridgeSession& session, const std::string& tenant_id,
                     const std::string& node_id, const std::string& install_id) {
  // Runs inside the uninstall's gated body, so it shares that gate holding with the calls after
  // it.
  v1::ListNodeCapabilitiesRequest message;
  message.set_node_id(node_id);
  auto reply =
      sdk_call<v1::ListNodeCapabilitiesResponse>(session, kListNode, tenant_id, std::move(message));
  // A failed listing counts as not inactive, so the deactivation is still tried.
  if (!reply.ok()) return false;
  for (const auto& entry : reply.value().capabilities()) {
    // The first entry with this install id decides: state 6 gives false and the install is
    // deactivated, any other state gives true and deactivation is skipped.
    if (entry.install_id() == install_id) return entry.state() != kInstallActivated;
  }
  return false;
}

}  // namespace

std::optional<std::string> sdk_activate(const BridgeSession& session, const std::string& tenant_id,
                                        const std::string& node_id, const std::string& install_id) {
  v1::ActivateCapabilityRequest message;
  message.set_node_id(node_id);
  message.set_install_id(install_id);
  auto reply =
      sdk_call<v1::ActivateCapabilityResponse>(session, kActivate, tenant_id, std::move(message));
  // The failure text is passed up unchanged.
  if (!reply.ok()) return std::move(reply.error());
  return std::nullopt;
}

std::optional<std::string> sdk_deactivate(const BridgeSession& session,
                                          const std::string& tenant_id, const std::string& node_id,
                                          const std::string& install_id,
                                          const std::string& reason) {
  v1::DeactivateCapabilityRequest message;
  message.set_node_id(node_id);
  message.set_install_id(install_id);
  message.set_reason(reason);
  auto reply = sdk_call<v1::DeactivateCapabilityResponse>(session, kDeactivate, tenant_id,
                                                          std::move(message));
  // The failure text is passed up unchanged.
  if (!reply.ok()) return std::move(reply.error());
  return std::nullopt;
}

// `force` is passed through as given; this helper deactivates nothing first.
std::optional<std::string> sdk_uninstall(const BridgeSession& session, const std::string& tenant_id,
                                         const std::string& node_id, const std::string& install_id,
                                         bool force) {
  v1::UninstallCapabilityRequest message;
  message.set_node_id(node_id);
  message.set_install_id(install_id);
  message.set_force(force);
  auto reply =
      sdk_call<v1::UninstallCapabilityResponse>(session, kUninstall, tenant_id, std::move(message));
  if (!reply.ok()) return std::move(reply.error());
  return std::nullopt;
}

OperationResult activate_capability(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "node_id", "install_id"});
  if (!ids.ok()) return failed(ids);
  const std::string& tenant_id = ids.value()[0];
  const std::string& node_id = ids.value()[1];
  const std::string& install_id = ids.value()[2];
  v1::ActivateCapabilityRequest message;
  message.set_node_id(node_id);
  message.set_install_id(install_id);
  return gated_sdk_call<v1::ActivateCapabilityResponse>(
      session, kActivate, tenant_id, std::move(message),
      [&](const v1::ActivateCapabilityResponse&) -> OperationResult {
        // The answer echoes the request's ids; nothing from the reply is read.
        return json{{"activated", true}, {"install_id", install_id}, {"node_id", node_id}};
      });
}

OperationResult uninstall_capability(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "node_id", "install_id"});
  if (!ids.ok()) return failed(ids);
  const std::string& tenant_id = ids.value()[0];
  const std::string& node_id = ids.value()[1];
  const std::string& install_id = ids.value()[2];
  // Defaults: deactivate first, no force, and the reason "server-managed-uninstall".
  bool deactivate_first = request.boolean("deactivate_first").value_or(true);
  bool force = request.boolean("force").value_or(false);
  std::string reason =
      optional_trimmed(request, "deactivate_reason").value_or(kDefaultDeactivateReason);
  return run_gated(session, [&]() -> OperationResult {
    bool deactivated = false;
    // Example: an install listed as activated, or not listed, is deactivated then uninstalled with
    // deactivated true; one listed in another state goes straight to uninstall with deactivated
    // false. With deactivate_first false, neither the listing nor the deactivation runs.
    if (deactivate_first && !listed_inactive(session, tenant_id, node_id, install_id)) {
      if (auto failure = sdk_deactivate(session, tenant_id, node_id, install_id, reason)) {
        // A failed deactivation ends the operation before any uninstall.
        return OperationResult::failure(std::move(*failure));
      }
      deactivated = true;
    }
    // Runs whether or not a deactivation was made.
    if (auto failure = sdk_uninstall(session, tenant_id, node_id, install_id, force)) {
      return OperationResult::failure(std::move(*failure));
    }
    // "deactivated" tells only whether this operation made the deactivation, not the install's
    // earlier state.
    return with_ok_true(json{{"deactivated", deactivated},
                             {"force", force},
                             {"install_id", install_id},
                             {"node_id", node_id},
                             {"tenant_id", tenant_id}});
  });
}

}  // namespace quor::bridge::capability
