/*
 * Declares the request record specs defined in request_records.cpp, so other code can pass them to
 * the reader without seeing their field tables. Each is a namespace-scope constant, and the four
 * Voice...Json specs also serve as the nested types of record fields inside other tables.
 */
#pragma once

#include "records/record_spec.h"

// The request records of the bridge, one field table each (fields in declaration order).
namespace quor::bridge::records {

// Nested record specs, used as the types of record fields in the voice helper requests.
extern const RecordSpec kVoiceCodecProfileJson;
extern const RecordSpec kVoiceMetricsJson;
extern const RecordSpec kVoiceCandidateJson;
extern const RecordSpec kVoiceDescriptionJson;
// Element type of the protocol catalog array.
extern const RecordSpec kProtocolCatalogEntry;
extern const RecordSpec kSpindrelOpenRequest;
extern const RecordSpec kRawCallRequest;
extern const RecordSpec kRawBidiStreamCallRequest;
extern const RecordSpec kRawClientStreamCallRequest;
extern const RecordSpec kStreamOpenRequest;
extern const RecordSpec kBidiStreamOpenRequest;
extern const RecordSpec kBidiStreamSendRequest;
extern const RecordSpec kStreamNextRequest;
extern const RecordSpec kAbilityInvokeRequest;
extern const RecordSpec kProtocolInvokeRequest;
// Helper request specs from here on; some share one table, such as drain and deregister.
extern const RecordSpec kListNodesHelperRequest;
extern const RecordSpec kHeartbeatHelperRequest;
extern const RecordSpec kDrainNodeHelperRequest;
extern const RecordSpec kDeregisterNodeHelperRequest;
extern const RecordSpec kListA2aAgentsHelperRequest;
extern const RecordSpec kGetA2aAgentCardHelperRequest;
extern const RecordSpec kSendA2aTaskHelperRequest;
extern const RecordSpec kRegisterNodeHelperRequest;
extern const RecordSpec kActivateCapabilityHelperRequest;
extern const RecordSpec kInstallCapabilityHelperRequest;
extern const RecordSpec kDeployMcpListDirHelperRequest;
extern const RecordSpec kUpdateMcpListDirHelperRequest;
extern const RecordSpec kPublishCapabilityHelperRequest;
extern const RecordSpec kUninstallCapabilityHelperRequest;
extern const RecordSpec kCallMcpToolHelperRequest;
extern const RecordSpec kCallMcpToolStreamHelperRequest;
extern const RecordSpec kListMcpToolsHelperRequest;
// Voice call and transport helpers all begin with tenant_id then call_id, which each requires
// except create-call.
extern const RecordSpec kVoiceCreateCallHelperRequest;
extern const RecordSpec kVoiceGetCallHelperRequest;
extern const RecordSpec kVoiceJoinCallHelperRequest;
extern const RecordSpec kVoiceLeaveCallHelperRequest;
extern const RecordSpec kVoiceEndCallHelperRequest;
extern const RecordSpec kVoiceUpdateMediaPathHelperRequest;
extern const RecordSpec kVoiceReportMetricsHelperRequest;
extern const RecordSpec kVoiceWatchCallEventsHelperRequest;
extern const RecordSpec kVoiceCreateTransportSessionHelperRequest;
extern const RecordSpec kVoiceGetTransportSessionHelperRequest;
extern const RecordSpec kVoiceSetTransportDescriptionHelperRequest;
extern const RecordSpec kVoiceAddTransportCandidateHelperRequest;
extern const RecordSpec kVoiceEndTransportSessionHelperRequest;
extern const RecordSpec kVoiceRefreshTransportLeaseHelperRequest;
extern const RecordSpec kVoiceWatchTransportEventsHelperRequest;

}  // namespace quor::bridge::records
