#include "records/request_records.h"

namespace quor::bridge::records {
namespace {

constexpr FieldSpec kVoiceCodecProfileJsonFields[] = {
    {"codec", FieldKind::text, false},           {"sample_rate_hz", FieldKind::u32, false},
    {"channels", FieldKind::u32, false},         {"ptime_ms", FieldKind::u32, false},
    {"max_bitrate_kbps", FieldKind::u32, false}, {"fec_enabled", FieldKind::boolean, false},
    {"dtx_enabled", FieldKind::boolean, false},
};
constexpr FieldSpec kVoiceMetricsJsonFields[] = {
    {"rtt_ms", FieldKind::f64, false},
    {"jitter_ms", FieldKind::f64, false},
    {"packet_loss_ratio", FieldKind::f64, false},
    {"concealed_samples", FieldKind::u32, false},
    {"audio_level_dbov", FieldKind::f64, false},
};
constexpr FieldSpec kVoiceCandidateJsonFields[] = {
    {"candidate", FieldKind::text, false},          {"sdp_mid", FieldKind::text, false},
    {"sdp_mline_index", FieldKind::i32, false},     {"username_fragment", FieldKind::text, false},
    {"gathered_at_unix_ms", FieldKind::i64, false},
};
constexpr FieldSpec kVoiceDescriptionJsonFields[] = {
    {"sdp_type", FieldKind::i32, false},
    {"sdp", FieldKind::text, false},
    {"updated_at_unix_ms", FieldKind::i64, false},
    {"revision_id", FieldKind::text, false},
};
constexpr FieldSpec kProtocolCatalogEntryFields[] = {
    {"service", FieldKind::text, true}, {"rpc", FieldKind::text, true},
    {"path", FieldKind::text, true},    {"shape", FieldKind::text, true},
    {"proto", FieldKind::text, true},
};
constexpr FieldSpec kSpindrelOpenRequestFields[] = {
    {"endpoint", FieldKind::text, true},
    {"connect_timeout_ms", FieldKind::u64, false},
};
constexpr FieldSpec kRawCallRequestFields[] = {
    {"path", FieldKind::text, true},          {"request_base64", FieldKind::text, true},
    {"metadata", FieldKind::text_map, false}, {"timeout_ms", FieldKind::u64, false},
    {"max_chunks", FieldKind::usize, false},
};
constexpr FieldSpec kRawBidiStreamCallRequestFields[] = {
    {"path", FieldKind::text, true},
    {"request_chunks_base64", FieldKind::text_list, true},
    {"metadata", FieldKind::text_map, false},
    {"timeout_ms", FieldKind::u64, false},
    {"max_request_chunks", FieldKind::usize, false},
    {"max_response_chunks", FieldKind::usize, false},
};
constexpr FieldSpec kRawClientStreamCallRequestFields[] = {
    {"path", FieldKind::text, true},
    {"request_chunks_base64", FieldKind::text_list, true},
    {"metadata", FieldKind::text_map, false},
    {"timeout_ms", FieldKind::u64, false},
    {"max_request_chunks", FieldKind::usize, false},
};
constexpr FieldSpec kStreamOpenRequestFields[] = {
    {"path", FieldKind::text, true},
    {"request_base64", FieldKind::text, true},
    {"metadata", FieldKind::text_map, false},
    {"timeout_ms", FieldKind::u64, false},
    {"chunk_timeout_ms", FieldKind::u64, false},
    {"chunk_buffer_size", FieldKind::usize, false},
};
constexpr FieldSpec kBidiStreamOpenRequestFields[] = {
    {"path", FieldKind::text, true},
    {"request_base64", FieldKind::text, false},
    {"request_chunks_base64", FieldKind::text_list, false},
    {"metadata", FieldKind::text_map, false},
    {"timeout_ms", FieldKind::u64, false},
    {"chunk_timeout_ms", FieldKind::u64, false},
    {"chunk_buffer_size", FieldKind::usize, false},
    {"request_buffer_size", FieldKind::usize, false},
};
constexpr FieldSpec kBidiStreamSendRequestFields[] = {
    {"chunk_base64", FieldKind::text, false, nullptr, true},
    {"done", FieldKind::boolean, false},
};
constexpr FieldSpec kStreamNextRequestFields[] = {
    {"timeout_ms", FieldKind::u64, false},
};
constexpr FieldSpec kAbilityInvokeRequestFields[] = {
    {"tenant_id", FieldKind::text, true},         {"resource_uri", FieldKind::text, true},
    {"payload_json", FieldKind::any_json, false}, {"payload_base64", FieldKind::text, false},
    {"metadata", FieldKind::text_map, false},     {"timeout_ms", FieldKind::u64, false},
    {"subject_id", FieldKind::text, false},       {"capability_name", FieldKind::text, false},
    {"target_node_id", FieldKind::text, false},   {"content_type", FieldKind::text, false},
};
constexpr FieldSpec kProtocolInvokeRequestFields[] = {
    {"service", FieldKind::text, false},
    {"rpc", FieldKind::text, false},
    {"path", FieldKind::text, false},
    {"request_base64", FieldKind::text, false},
    {"request_chunks_base64", FieldKind::text_list, false},
    {"metadata", FieldKind::text_map, false},
    {"timeout_ms", FieldKind::u64, false},
    {"max_chunks", FieldKind::usize, false},
    {"max_request_chunks", FieldKind::usize, false},
    {"max_response_chunks", FieldKind::usize, false},
};
constexpr FieldSpec kListNodesHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"owner_id", FieldKind::text, false},
};
constexpr FieldSpec kHeartbeatHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
};
constexpr FieldSpec kDrainNodeHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
    {"reason", FieldKind::text, false},
};
constexpr FieldSpec kDeregisterNodeHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
    {"reason", FieldKind::text, false},
};
constexpr FieldSpec kListA2aAgentsHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"tags", FieldKind::text_list, false},
    {"owner_id", FieldKind::text, false},
    {"limit", FieldKind::i32, false},
};
constexpr FieldSpec kGetA2aAgentCardHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
};
constexpr FieldSpec kSendA2aTaskHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},        {"target_agent_id", FieldKind::text, true},
    {"skill_id", FieldKind::text, true},         {"input_json", FieldKind::any_json, false},
    {"input_base64", FieldKind::text, false},    {"task_id", FieldKind::text, false},
    {"idempotency_key", FieldKind::text, false},
};
constexpr FieldSpec kRegisterNodeHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
    {"display_name", FieldKind::text, false},
};
constexpr FieldSpec kActivateCapabilityHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
    {"install_id", FieldKind::text, true},
};
constexpr FieldSpec kInstallCapabilityHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
    {"package_id", FieldKind::text, true},
    {"version", FieldKind::text, false},
    {"digest", FieldKind::text, false},
    {"payload_digest", FieldKind::text, false},
    {"payload_size_bytes", FieldKind::i64, false},
    {"signature_fingerprint", FieldKind::text, false},
    {"package_fingerprint", FieldKind::text, false},
    {"require_consent", FieldKind::boolean, false},
    {"allow_transferred_code", FieldKind::boolean, false},
    {"execution_mode", FieldKind::text, false},
    {"install_timeout_seconds", FieldKind::i32, false},
};
constexpr FieldSpec kDeployMcpListDirHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
    {"target_path", FieldKind::text, false},
    {"command_template", FieldKind::text, false},
    {"package_id", FieldKind::text, false},
    {"capability_name", FieldKind::text, false},
    {"tool_name", FieldKind::text, false},
    {"version", FieldKind::text, false},
    {"digest", FieldKind::text, false},
    {"signature_base64", FieldKind::text, false},
    {"package_bytes_base64", FieldKind::text, false},
    {"input_schema", FieldKind::text, false},
    {"output_schema", FieldKind::text, false},
};
constexpr FieldSpec kUpdateMcpListDirHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"node_id", FieldKind::text, true},
    {"existing_install_id", FieldKind::text, false},
    {"deactivate_old", FieldKind::boolean, false},
    {"uninstall_old", FieldKind::boolean, false},
    {"force_uninstall", FieldKind::boolean, false},
    {"deactivate_reason", FieldKind::text, false},
    {"target_path", FieldKind::text, false},
    {"command_template", FieldKind::text, false},
    {"package_id", FieldKind::text, false},
    {"capability_name", FieldKind::text, false},
    {"tool_name", FieldKind::text, false},
    {"version", FieldKind::text, false},
    {"digest", FieldKind::text, false},
    {"signature_base64", FieldKind::text, false},
    {"package_bytes_base64", FieldKind::text, false},
    {"input_schema", FieldKind::text, false},
    {"output_schema", FieldKind::text, false},
};
constexpr FieldSpec kPublishCapabilityHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"package_id", FieldKind::text, true},
    {"capability_name", FieldKind::text, true},
    {"version", FieldKind::text, false},
    {"digest", FieldKind::text, false},
    {"signature_base64", FieldKind::text, false},
    {"tags", FieldKind::text_list, false},
    {"requirements", FieldKind::text_map, false},
    {"metadata", FieldKind::text_map, false},
    {"payload_uri", FieldKind::text, false},
    {"payload_size_bytes", FieldKind::i64, false},
    {"package_bytes_base64", FieldKind::text, false},
    {"signature_fingerprint", FieldKind::text, false},
    {"package_fingerprint", FieldKind::text, false},
    {"publisher_key_version", FieldKind::u32, false},
};
constexpr FieldSpec kUninstallCapabilityHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},          {"node_id", FieldKind::text, true},
    {"install_id", FieldKind::text, true},         {"deactivate_first", FieldKind::boolean, false},
    {"deactivate_reason", FieldKind::text, false}, {"force", FieldKind::boolean, false},
};
constexpr FieldSpec kCallMcpToolHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},         {"tool_name", FieldKind::text, true},
    {"target_node_id", FieldKind::text, false},   {"arguments_json", FieldKind::any_json, false},
    {"arguments_base64", FieldKind::text, false},
};
constexpr FieldSpec kCallMcpToolStreamHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},         {"tool_name", FieldKind::text, true},
    {"target_node_id", FieldKind::text, false},   {"arguments_json", FieldKind::any_json, false},
    {"arguments_base64", FieldKind::text, false}, {"timeout_ms", FieldKind::u64, false},
};
constexpr FieldSpec kListMcpToolsHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"name_pattern", FieldKind::text, false},
    {"tags", FieldKind::text_list, false},
    {"node_id", FieldKind::text, false},
};
constexpr FieldSpec kVoiceCreateCallHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, false},
    {"display_name", FieldKind::text, false},
    {"participant_limit", FieldKind::i32, false},
    {"preferred_codec", FieldKind::record, false, &kVoiceCodecProfileJson},
    {"metadata", FieldKind::text_map, false},
};
constexpr FieldSpec kVoiceGetCallHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
};
constexpr FieldSpec kVoiceJoinCallHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"participant_id", FieldKind::text, false},
    {"node_id", FieldKind::text, false},
    {"transport", FieldKind::i32, false},
    {"stream_session_id", FieldKind::text, false},
    {"codec_profile", FieldKind::record, false, &kVoiceCodecProfileJson},
    {"muted", FieldKind::boolean, false},
};
constexpr FieldSpec kVoiceLeaveCallHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"participant_id", FieldKind::text, true},
    {"reason", FieldKind::text, false},
};
constexpr FieldSpec kVoiceEndCallHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"end_reason", FieldKind::i32, false},
    {"detail", FieldKind::text, false},
};
constexpr FieldSpec kVoiceUpdateMediaPathHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},          {"call_id", FieldKind::text, true},
    {"participant_id", FieldKind::text, true},     {"transport", FieldKind::i32, false},
    {"stream_session_id", FieldKind::text, false}, {"muted", FieldKind::boolean, false},
};
constexpr FieldSpec kVoiceReportMetricsHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"participant_id", FieldKind::text, true},
    {"metrics", FieldKind::record, false, &kVoiceMetricsJson},
};
constexpr FieldSpec kVoiceWatchCallEventsHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},     {"call_id", FieldKind::text, true},
    {"from_sequence", FieldKind::u64, false}, {"max_events", FieldKind::u64, false},
    {"timeout_ms", FieldKind::i64, false},
};
constexpr FieldSpec kVoiceCreateTransportSessionHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"participant_id", FieldKind::text, true},
    {"transport_session_id", FieldKind::text, false},
    {"transport", FieldKind::i32, false},
    {"local_description", FieldKind::record, false, &kVoiceDescriptionJson},
    {"requested_ttl_seconds", FieldKind::i64, false},
    {"metadata", FieldKind::text_map, false},
};
constexpr FieldSpec kVoiceGetTransportSessionHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"transport_session_id", FieldKind::text, true},
};
constexpr FieldSpec kVoiceSetTransportDescriptionHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"transport_session_id", FieldKind::text, true},
    {"side", FieldKind::i32, true},
    {"description", FieldKind::record, true, &kVoiceDescriptionJson},
};
constexpr FieldSpec kVoiceAddTransportCandidateHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"transport_session_id", FieldKind::text, true},
    {"side", FieldKind::i32, true},
    {"candidate", FieldKind::record, true, &kVoiceCandidateJson},
};
constexpr FieldSpec kVoiceEndTransportSessionHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"transport_session_id", FieldKind::text, true},
    {"failed", FieldKind::boolean, false},
    {"reason", FieldKind::text, false},
};
constexpr FieldSpec kVoiceRefreshTransportLeaseHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"transport_session_id", FieldKind::text, true},
    {"requested_ttl_seconds", FieldKind::i64, false},
};
constexpr FieldSpec kVoiceWatchTransportEventsHelperRequestFields[] = {
    {"tenant_id", FieldKind::text, true},
    {"call_id", FieldKind::text, true},
    {"transport_session_id", FieldKind::text, true},
    {"from_sequence", FieldKind::u64, false},
    {"max_events", FieldKind::usize, false},
    {"timeout_ms", FieldKind::i64, false},
};

}  // namespace

const RecordSpec kVoiceCodecProfileJson{"VoiceCodecProfileJson", kVoiceCodecProfileJsonFields};
const RecordSpec kVoiceMetricsJson{"VoiceMetricsJson", kVoiceMetricsJsonFields};
const RecordSpec kVoiceCandidateJson{"VoiceCandidateJson", kVoiceCandidateJsonFields};
const RecordSpec kVoiceDescriptionJson{"VoiceDescriptionJson", kVoiceDescriptionJsonFields};
const RecordSpec kProtocolCatalogEntry{"ProtocolCatalogEntry", kProtocolCatalogEntryFields};
const RecordSpec kSpindrelOpenRequest{"SpindrelOpenRequest", kSpindrelOpenRequestFields};
const RecordSpec kRawCallRequest{"RawCallRequest", kRawCallRequestFields};
const RecordSpec kRawBidiStreamCallRequest{"RawBidiStreamCallRequest",
                                           kRawBidiStreamCallRequestFields};
const RecordSpec kRawClientStreamCallRequest{"RawClientStreamCallRequest",
                                             kRawClientStreamCallRequestFields};
const RecordSpec kStreamOpenRequest{"StreamOpenRequest", kStreamOpenRequestFields};
const RecordSpec kBidiStreamOpenRequest{"BidiStreamOpenRequest", kBidiStreamOpenRequestFields};
const RecordSpec kBidiStreamSendRequest{"BidiStreamSendRequest", kBidiStreamSendRequestFields};
const RecordSpec kStreamNextRequest{"StreamNextRequest", kStreamNextRequestFields};
const RecordSpec kAbilityInvokeRequest{"AbilityInvokeRequest", kAbilityInvokeRequestFields};
const RecordSpec kProtocolInvokeRequest{"ProtocolInvokeRequest", kProtocolInvokeRequestFields};
const RecordSpec kListNodesHelperRequest{"ListNodesHelperRequest", kListNodesHelperRequestFields};
const RecordSpec kHeartbeatHelperRequest{"HeartbeatHelperRequest", kHeartbeatHelperRequestFields};
const RecordSpec kDrainNodeHelperRequest{"DrainNodeHelperRequest", kDrainNodeHelperRequestFields};
const RecordSpec kDeregisterNodeHelperRequest{"DeregisterNodeHelperRequest",
                                              kDeregisterNodeHelperRequestFields};
const RecordSpec kListA2aAgentsHelperRequest{"ListA2aAgentsHelperRequest",
                                             kListA2aAgentsHelperRequestFields};
const RecordSpec kGetA2aAgentCardHelperRequest{"GetA2aAgentCardHelperRequest",
                                               kGetA2aAgentCardHelperRequestFields};
const RecordSpec kSendA2aTaskHelperRequest{"SendA2aTaskHelperRequest",
                                           kSendA2aTaskHelperRequestFields};
const RecordSpec kRegisterNodeHelperRequest{"RegisterNodeHelperRequest",
                                            kRegisterNodeHelperRequestFields};
const RecordSpec kActivateCapabilityHelperRequest{"ActivateCapabilityHelperRequest",
                                                  kActivateCapabilityHelperRequestFields};
const RecordSpec kInstallCapabilityHelperRequest{"InstallCapabilityHelperRequest",
                                                 kInstallCapabilityHelperRequestFields};
const RecordSpec kDeployMcpListDirHelperRequest{"DeployMcpListDirHelperRequest",
                                                kDeployMcpListDirHelperRequestFields};
const RecordSpec kUpdateMcpListDirHelperRequest{"UpdateMcpListDirHelperRequest",
                                                kUpdateMcpListDirHelperRequestFields};
const RecordSpec kPublishCapabilityHelperRequest{"PublishCapabilityHelperRequest",
                                                 kPublishCapabilityHelperRequestFields};
const RecordSpec kUninstallCapabilityHelperRequest{"UninstallCapabilityHelperRequest",
                                                   kUninstallCapabilityHelperRequestFields};
const RecordSpec kCallMcpToolHelperRequest{"CallMcpToolHelperRequest",
                                           kCallMcpToolHelperRequestFields};
const RecordSpec kCallMcpToolStreamHelperRequest{"CallMcpToolStreamHelperRequest",
                                                 kCallMcpToolStreamHelperRequestFields};
const RecordSpec kListMcpToolsHelperRequest{"ListMcpToolsHelperRequest",
                                            kListMcpToolsHelperRequestFields};
const RecordSpec kVoiceCreateCallHelperRequest{"VoiceCreateCallHelperRequest",
                                               kVoiceCreateCallHelperRequestFields};
const RecordSpec kVoiceGetCallHelperRequest{"VoiceGetCallHelperRequest",
                                            kVoiceGetCallHelperRequestFields};
const RecordSpec kVoiceJoinCallHelperRequest{"VoiceJoinCallHelperRequest",
                                             kVoiceJoinCallHelperRequestFields};
const RecordSpec kVoiceLeaveCallHelperRequest{"VoiceLeaveCallHelperRequest",
                                              kVoiceLeaveCallHelperRequestFields};
const RecordSpec kVoiceEndCallHelperRequest{"VoiceEndCallHelperRequest",
                                            kVoiceEndCallHelperRequestFields};
const RecordSpec kVoiceUpdateMediaPathHelperRequest{"VoiceUpdateMediaPathHelperRequest",
                                                    kVoiceUpdateMediaPathHelperRequestFields};
const RecordSpec kVoiceReportMetricsHelperRequest{"VoiceReportMetricsHelperRequest",
                                                  kVoiceReportMetricsHelperRequestFields};
const RecordSpec kVoiceWatchCallEventsHelperRequest{"VoiceWatchCallEventsHelperRequest",
                                                    kVoiceWatchCallEventsHelperRequestFields};
const RecordSpec kVoiceCreateTransportSessionHelperRequest{
    "VoiceCreateTransportSessionHelperRequest", kVoiceCreateTransportSessionHelperRequestFields};
const RecordSpec kVoiceGetTransportSessionHelperRequest{
    "VoiceGetTransportSessionHelperRequest", kVoiceGetTransportSessionHelperRequestFields};
const RecordSpec kVoiceSetTransportDescriptionHelperRequest{
    "VoiceSetTransportDescriptionHelperRequest", kVoiceSetTransportDescriptionHelperRequestFields};
const RecordSpec kVoiceAddTransportCandidateHelperRequest{
    "VoiceAddTransportCandidateHelperRequest", kVoiceAddTransportCandidateHelperRequestFields};
const RecordSpec kVoiceEndTransportSessionHelperRequest{
    "VoiceEndTransportSessionHelperRequest", kVoiceEndTransportSessionHelperRequestFields};
const RecordSpec kVoiceRefreshTransportLeaseHelperRequest{
    "VoiceRefreshTransportLeaseHelperRequest", kVoiceRefreshTransportLeaseHelperRequestFields};
const RecordSpec kVoiceWatchTransportEventsHelperRequest{
    "VoiceWatchTransportEventsHelperRequest", kVoiceWatchTransportEventsHelperRequestFields};

}  // namespace quor::bridge::records
