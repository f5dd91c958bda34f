#pragma once

#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "records/record.h"

// The node operations behind the exports: each checks its record, calls one ControlPlane method
// under the session's gate and answers with its view.
namespace quor::bridge::node {

OperationResult register_node(const records::Record& request, const BridgeSession& session);
OperationResult heartbeat(const records::Record& request, const BridgeSession& session);
OperationResult drain_node(const records::Record& request, const BridgeSession& session);
OperationResult deregister_node(const records::Record& request, const BridgeSession& session);
OperationResult list_nodes(const records::Record& request, const BridgeSession& session);

}  // namespace quor::bridge::node
