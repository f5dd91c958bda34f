#pragma once

#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "records/record.h"

// The capability operations behind the exports: each checks its record and drives an install
// or a package through the CapabilityLifecycle service under the session's gate.
namespace quor::bridge::capability {

OperationResult activate_capability(const records::Record& request, const BridgeSession& session);
OperationResult uninstall_capability(const records::Record& request, const BridgeSession& session);
OperationResult install_capability(const records::Record& request, const BridgeSession& session);
OperationResult publish_capability(const records::Record& request, const BridgeSession& session);

}  // namespace quor::bridge::capability
