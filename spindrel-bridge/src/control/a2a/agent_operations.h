#pragma once

#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "records/record.h"

// The agent operations behind the exports: listing agents, reading one agent's card and
// sending one task, each one Interop method under the session's gate.
namespace quor::bridge::a2a {

OperationResult list_a2a_agents(const records::Record& request, const BridgeSession& session);
OperationResult get_a2a_agent_card(const records::Record& request, const BridgeSession& session);
OperationResult send_a2a_task(const records::Record& request, const BridgeSession& session);

}  // namespace quor::bridge::a2a
