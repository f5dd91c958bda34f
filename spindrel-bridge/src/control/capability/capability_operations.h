#pragma once

#include <optional>
#include <string>

#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "records/record.h"

// The capability operations behind the exports: each checks its record and drives an install
// or a package through the CapabilityLifecycle service under the session's gate.
namespace quor::bridge::capability {

// Single lifecycle calls made inside a gated operation: nullopt, or "sdk <name> failed: <text>".
std::optional<std::string> sdk_activate(const BridgeSession& session, const std::string& tenant_id,
                                        const std::string& node_id, const std::string& install_id);
std::optional<std::string> sdk_deactivate(const BridgeSession& session,
                                          const std::string& tenant_id, const std::string& node_id,
                                          const std::string& install_id, const std::string& reason);
std::optional<std::string> sdk_uninstall(const BridgeSession& session, const std::string& tenant_id,
                                         const std::string& node_id, const std::string& install_id,
                                         bool force);

OperationResult activate_capability(const records::Record& request, const BridgeSession& session);
OperationResult uninstall_capability(const records::Record& request, const BridgeSession& session);
OperationResult install_capability(const records::Record& request, const BridgeSession& session);
OperationResult publish_capability(const records::Record& request, const BridgeSession& session);

}  // namespace quor::bridge::capability
