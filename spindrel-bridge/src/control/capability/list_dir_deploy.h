#pragma once

#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "records/record.h"

// The ready-made directory-listing tool: deployed on one node in one run (upload, publish,
// install, activate, one verification call), or redeployed after cleaning up an earlier
// install.
namespace quor::bridge::capability {

// Answers without "ok" (the export adds it): "call" and "verify_warning" tell how the
// verification call went; a failed one does not fail the deployment.
OperationResult deploy_mcp_list_dir(const records::Record& request, const BridgeSession& session);

// Answers "previous_cleanup" (null without an existing install id) and "updated" (the
// deployment's answer), with "ok". The deployment's request checks all come before the clean-up.
OperationResult update_mcp_list_dir(const records::Record& request, const BridgeSession& session);

}  // namespace quor::bridge::capability
