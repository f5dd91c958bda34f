/*
 * Builds the field table of every request record the bridge reads, at compile time, and wraps each
 * table in a named RecordSpec. The need, opt, need_record and opt_record helpers make one
 * FieldSpec per key, marking it required or optional; the record helpers also point at the spec of
 * the inner record. join concatenates tables, so records that begin with the same keys reuse one
 * prefix table. The tables sit in an unnamed namespace, so other files reach them only through the
 * exported specs, which pair a record name with its table. Fields keep the order in which the
 * parts are passed to join.
 */
#include "records/request_records.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quor::bridge::records {
namespace {

// Required field whose kind defaults to text, so need("x") is a required text field; members after
// the third are not passed and keep their defaults.
constexpr FieldSpec need(std::string_view key, FieldKind kind = FieldKind::text) {
  return {key, kind, true};
}
// Optional counterpart of need, with the same default kind and the required flag false.
constexpr FieldSpec opt(std::string_view key, FieldKind kind = FieldKind::text) {
  return {key, kind, false};
}
// Required field of kind record; nested is the spec its value is read against, and here it is
// always the address of a namespace-scope spec.
constexpr FieldSpec need_record(std::string_view key, const RecordSpec* nested) {
  return {key, FieldKind::record, true, nested};
}
// Optional nested record, used for codec profiles, metrics and local descriptions.
constexpr FieldSpec opt_record(std::string_view key, const RecordSpec* nested) {
  return {key, FieldKind::record, false, nested};
}

// The fields of several tables, one after the other: records that open with the same keys share
// them.
template <std::size_t... N>
constexpr std::array<FieldSpec, (N + ...)> join(const std::array<FieldSpec, N>&... parts) {
  // The size is the sum of the part sizes; out{} value-initializes every slot before the copies,
  // as a constexpr array must be initialized.
  std::array<FieldSpec, (N + ...)> out{};
  // Running offset: the comma fold copies each part to out[at] and then adds that part's size N,
  // left to right. For join(kTenantNode, {opt("reason")}) the first copy fills slots 0 and 1, at
  // becomes 2, and reason lands in slot 2. Keys are not checked for duplicates, so a key present
  // in two parts appears twice.
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)), at += N),
   ...);
  // Every slot is written, since at ends equal to the total size.
  return out;
}

// Shared prefix of node-level helper requests, with the tenant and node ids both required; the
// heartbeat and agent-card specs use it alone.
constexpr std::array kTenantNode{
    need("tenant_id"),
    need("node_id"),
};
// tenant_id, node_id, then an optional reason: three fields, shared by the drain and deregister
// specs.
constexpr auto kTenantNodeReason = join(kTenantNode, std::array{opt("reason")});
// Prefix of every call-level voice request; the get-call spec uses it alone.
constexpr std::array kCallIds{
    need("tenant_id"),
    need("call_id"),
};
// Call ids plus a required participant id, three fields, the prefix of the leave, media path,
// metrics and create-transport tables.
constexpr auto kParticipantIds = join(kCallIds, std::array{need("participant_id")});
// Call ids plus a required transport session id; the get-transport spec uses it alone, and the
// other transport-session tables start with it.
constexpr auto kTransportIds = join(kCallIds, std::array{need("transport_session_id")});
// Eleven optional keys appended after the node prefix by both the list-dir deploy and update
// tables, so both end with the same keys in the same order.
constexpr std::array kDeployKeys{
    opt("target_path"),     opt("command_template"), opt("package_id"),
    opt("capability_name"), opt("tool_name"),        opt("version"),
    opt("digest"),          opt("signature_base64"), opt("package_bytes_base64"),
    opt("input_schema"),    opt("output_schema"),
};
// Arguments may come as a JSON value of any kind or as base64 text; both are optional and the
// table does not make them exclusive.
constexpr std::array kToolCallKeys{
    need("tenant_id"),       need("tool_name"),
    opt("target_node_id"),   opt("arguments_json", FieldKind::any_json),
    opt("arguments_base64"),
};
// Request chunks are a list of texts, metadata is a text map, the timeout a u64 and the chunk
// limit a usize; the bidi call table extends this one.
constexpr std::array kRawClientStreamKeys{
    need("path"),
    need("request_chunks_base64", FieldKind::text_list),
    opt("metadata", FieldKind::text_map),
    opt("timeout_ms", FieldKind::u64),
    opt("max_request_chunks", FieldKind::usize),
};

// Every codec field is optional; numbers are read as u32 and the two switches as booleans.
constexpr std::array kVoiceCodecProfileJsonFields{
    opt("codec"),
    opt("sample_rate_hz", FieldKind::u32),
    opt("channels", FieldKind::u32),
    opt("ptime_ms", FieldKind::u32),
    opt("max_bitrate_kbps", FieldKind::u32),
    opt("fec_enabled", FieldKind::boolean),
    opt("dtx_enabled", FieldKind::boolean),
};
// Rates and times are read as f64, and only the concealed sample count as u32.
constexpr std::array kVoiceMetricsJsonFields{
    opt("rtt_ms", FieldKind::f64),
    opt("jitter_ms", FieldKind::f64),
    opt("packet_loss_ratio", FieldKind::f64),
    opt("concealed_samples", FieldKind::u32),
    opt("audio_level_dbov", FieldKind::f64),
};
// The m-line index is a signed i32 and the gather time an i64 millisecond count.
constexpr std::array kVoiceCandidateJsonFields{
    opt("candidate"),
    opt("sdp_mid"),
    opt("sdp_mline_index", FieldKind::i32),
    opt("username_fragment"),
    opt("gathered_at_unix_ms", FieldKind::i64),
};
// sdp_type is read as an i32 number, not as text.
constexpr std::array kVoiceDescriptionJsonFields{
    opt("sdp_type", FieldKind::i32),
    opt("sdp"),
    opt("updated_at_unix_ms", FieldKind::i64),
    opt("revision_id"),
};
// One entry of the protocol catalog, which parse_record_list reads as a JSON array; all five keys
// are required text.
constexpr std::array kProtocolCatalogEntryFields{
    need("service"), need("rpc"), need("path"), need("shape"), need("proto"),
};
// Only the endpoint is required; the connect timeout is an optional u64.
constexpr std::array kSpindrelOpenRequestFields{
    need("endpoint"),
    opt("connect_timeout_ms", FieldKind::u64),
};
// Unary raw call: one required base64 request, with optional metadata and limits.
constexpr std::array kRawCallRequestFields{
    need("path"),
    need("request_base64"),
    opt("metadata", FieldKind::text_map),
    opt("timeout_ms", FieldKind::u64),
    opt("max_chunks", FieldKind::usize),
};
// Client-stream fields plus max_response_chunks, six in all, from path first to
// max_response_chunks last.
constexpr auto kRawBidiStreamCallRequestFields =
    join(kRawClientStreamKeys, std::array{opt("max_response_chunks", FieldKind::usize)});
// Unlike the bidi open table, this one requires request_base64.
constexpr std::array kStreamOpenRequestFields{
    need("path"),
    need("request_base64"),
    opt("metadata", FieldKind::text_map),
    opt("timeout_ms", FieldKind::u64),
    opt("chunk_timeout_ms", FieldKind::u64),
    opt("chunk_buffer_size", FieldKind::usize),
};
// Every field except path is optional, so neither the single base64 request nor the chunk list is
// required by the table.
constexpr std::array kBidiStreamOpenRequestFields{
    need("path"),
    opt("request_base64"),
    opt("request_chunks_base64", FieldKind::text_list),
    opt("metadata", FieldKind::text_map),
    opt("timeout_ms", FieldKind::u64),
    opt("chunk_timeout_ms", FieldKind::u64),
    opt("chunk_buffer_size", FieldKind::usize),
    opt("request_buffer_size", FieldKind::usize),
};
// chunk_base64 is written out in full to pass a fifth FieldSpec member as true, which the helpers
// never pass; the nested pointer is null as no inner record is involved.
constexpr std::array kBidiStreamSendRequestFields{
    FieldSpec{"chunk_base64", FieldKind::text, false, nullptr, true},
    opt("done", FieldKind::boolean),
};
// Only an optional timeout, so no key is required.
constexpr std::array kStreamNextRequestFields{
    opt("timeout_ms", FieldKind::u64),
};
// Tenant and resource are required; the payload may be a JSON value or base64 text, both optional.
constexpr std::array kAbilityInvokeRequestFields{
    need("tenant_id"),
    need("resource_uri"),
    opt("payload_json", FieldKind::any_json),
    opt("payload_base64"),
    opt("metadata", FieldKind::text_map),
    opt("timeout_ms", FieldKind::u64),
    opt("subject_id"),
    opt("capability_name"),
    opt("target_node_id"),
    opt("content_type"),
};
// Every field is optional, including service, rpc and path, so the table alone requires no way of
// naming the call.
constexpr std::array kProtocolInvokeRequestFields{
    opt("service"),
    opt("rpc"),
    opt("path"),
    opt("request_base64"),
    opt("request_chunks_base64", FieldKind::text_list),
    opt("metadata", FieldKind::text_map),
    opt("timeout_ms", FieldKind::u64),
    opt("max_chunks", FieldKind::usize),
    opt("max_request_chunks", FieldKind::usize),
    opt("max_response_chunks", FieldKind::usize),
};
// The owner filter is optional.
constexpr std::array kListNodesHelperRequestFields{
    need("tenant_id"),
    opt("owner_id"),
};
// tags is a list of texts and limit a signed i32.
constexpr std::array kListA2aAgentsHelperRequestFields{
    need("tenant_id"),
    opt("tags", FieldKind::text_list),
    opt("owner_id"),
    opt("limit", FieldKind::i32),
};
// Input may be a JSON value or base64 text; task and idempotency ids are optional.
constexpr std::array kSendA2aTaskHelperRequestFields{
    need("tenant_id"),      need("target_agent_id"),
    need("skill_id"),       opt("input_json", FieldKind::any_json),
    opt("input_base64"),    opt("task_id"),
    opt("idempotency_key"),
};
// tenant_id, node_id, then an optional display_name.
constexpr auto kRegisterNodeHelperRequestFields =
    join(kTenantNode, std::array{opt("display_name")});
// Activation adds a required install id to the node prefix.
constexpr auto kActivateCapabilityHelperRequestFields =
    join(kTenantNode, std::array{need("install_id")});
// Node prefix plus package fields: only package_id is required, the size is an i64 and the timeout
// an i32, giving 2 + 11 = 13 fields.
constexpr auto kInstallCapabilityHelperRequestFields =
    join(kTenantNode,
         std::array{need("package_id"), opt("version"), opt("digest"), opt("payload_digest"),
                    opt("payload_size_bytes", FieldKind::i64), opt("signature_fingerprint"),
                    opt("package_fingerprint"), opt("require_consent", FieldKind::boolean),
                    opt("allow_transferred_code", FieldKind::boolean), opt("execution_mode"),
                    opt("install_timeout_seconds", FieldKind::i32)});
// Node prefix followed by the eleven deploy keys: 13 fields.
constexpr auto kDeployMcpListDirHelperRequestFields = join(kTenantNode, kDeployKeys);
// Three parts in order: the node prefix, five fields about the old install, then the deploy keys,
// giving 2 + 5 + 11 = 18 fields.
constexpr auto kUpdateMcpListDirHelperRequestFields =
    join(kTenantNode,
         std::array{opt("existing_install_id"), opt("deactivate_old", FieldKind::boolean),
                    opt("uninstall_old", FieldKind::boolean),
                    opt("force_uninstall", FieldKind::boolean), opt("deactivate_reason")},
         kDeployKeys);
// Written out rather than joined, as it has tenant_id but no node_id; payload_size_bytes is an i64
// and publisher_key_version a u32.
constexpr std::array kPublishCapabilityHelperRequestFields{
    need("tenant_id"),
    need("package_id"),
    need("capability_name"),
    opt("version"),
    opt("digest"),
    opt("signature_base64"),
    opt("tags", FieldKind::text_list),
    opt("requirements", FieldKind::text_map),
    opt("metadata", FieldKind::text_map),
    opt("payload_uri"),
    opt("payload_size_bytes", FieldKind::i64),
    opt("package_bytes_base64"),
    opt("signature_fingerprint"),
    opt("package_fingerprint"),
    opt("publisher_key_version", FieldKind::u32),
};
// Node prefix, a required install id, then three optional fields: six in all.
constexpr auto kUninstallCapabilityHelperRequestFields =
    join(kTenantNode, std::array{need("install_id"), opt("deactivate_first", FieldKind::boolean),
                                 opt("deactivate_reason"), opt("force", FieldKind::boolean)});
// The five tool-call fields plus a u64 timeout at the end.
constexpr auto kCallMcpToolStreamHelperRequestFields =
    join(kToolCallKeys, std::array{opt("timeout_ms", FieldKind::u64)});
// Only the tenant is required; the name pattern, tags and node are filters.
constexpr std::array kListMcpToolsHelperRequestFields{
    need("tenant_id"),
    opt("name_pattern"),
    opt("tags", FieldKind::text_list),
    opt("node_id"),
};
// preferred_codec is a nested VoiceCodecProfileJson; the table holds that spec's address, taken
// before its definition below, which the extern declaration in the header allows.
constexpr std::array kVoiceCreateCallHelperRequestFields{
    need("tenant_id"),
    opt("call_id"),
    opt("display_name"),
    opt("participant_limit", FieldKind::i32),
    opt_record("preferred_codec", &kVoiceCodecProfileJson),
    opt("metadata", FieldKind::text_map),
};
// participant_id and node_id are optional here, while leave requires the participant; transport is
// an i32.
constexpr auto kVoiceJoinCallHelperRequestFields =
    join(kCallIds,
         std::array{opt("participant_id"), opt("node_id"), opt("transport", FieldKind::i32),
                    opt("stream_session_id"), opt_record("codec_profile", &kVoiceCodecProfileJson),
                    opt("muted", FieldKind::boolean)});
// Participant prefix plus an optional reason.
constexpr auto kVoiceLeaveCallHelperRequestFields =
    join(kParticipantIds, std::array{opt("reason")});
// end_reason is an i32, detail free text.
constexpr auto kVoiceEndCallHelperRequestFields =
    join(kCallIds, std::array{opt("end_reason", FieldKind::i32), opt("detail")});
// The media path update adds an i32 transport, a stream session id and a mute flag, all optional.
constexpr auto kVoiceUpdateMediaPathHelperRequestFields =
    join(kParticipantIds, std::array{opt("transport", FieldKind::i32), opt("stream_session_id"),
                                     opt("muted", FieldKind::boolean)});
// metrics is a nested VoiceMetricsJson record.
constexpr auto kVoiceReportMetricsHelperRequestFields =
    join(kParticipantIds, std::array{opt_record("metrics", &kVoiceMetricsJson)});
// from_sequence and max_events are u64, while the timeout is a signed i64.
constexpr auto kVoiceWatchCallEventsHelperRequestFields = join(
    kCallIds, std::array{opt("from_sequence", FieldKind::u64), opt("max_events", FieldKind::u64),
                         opt("timeout_ms", FieldKind::i64)});
// Participant prefix plus five optional fields, eight in all; local_description is a nested
// VoiceDescriptionJson.
constexpr auto kVoiceCreateTransportSessionHelperRequestFields =
    join(kParticipantIds, std::array{opt("transport_session_id"), opt("transport", FieldKind::i32),
                                     opt_record("local_description", &kVoiceDescriptionJson),
                                     opt("requested_ttl_seconds", FieldKind::i64),
                                     opt("metadata", FieldKind::text_map)});
// side (an i32) and description are both required; the description is read against
// VoiceDescriptionJson.
constexpr auto kVoiceSetTransportDescriptionHelperRequestFields = join(
    kTransportIds,
    std::array{need("side", FieldKind::i32), need_record("description", &kVoiceDescriptionJson)});
// Same shape as the description table, with a required nested VoiceCandidateJson in place of the
// description.
constexpr auto kVoiceAddTransportCandidateHelperRequestFields =
    join(kTransportIds,
         std::array{need("side", FieldKind::i32), need_record("candidate", &kVoiceCandidateJson)});
// Ending takes an optional failed flag and reason.
constexpr auto kVoiceEndTransportSessionHelperRequestFields =
    join(kTransportIds, std::array{opt("failed", FieldKind::boolean), opt("reason")});
// The lease refresh takes only an optional i64 TTL.
constexpr auto kVoiceRefreshTransportLeaseHelperRequestFields =
    join(kTransportIds, std::array{opt("requested_ttl_seconds", FieldKind::i64)});
// max_events is a usize here, while the call-event table reads it as a u64.
constexpr auto kVoiceWatchTransportEventsHelperRequestFields =
    join(kTransportIds,
         std::array{opt("from_sequence", FieldKind::u64), opt("max_events", FieldKind::usize),
                    opt("timeout_ms", FieldKind::i64)});

}  // namespace

// Nested specs come first; the tables above already hold their addresses.
const RecordSpec kVoiceCodecProfileJson{"VoiceCodecProfileJson", kVoiceCodecProfileJsonFields};
const RecordSpec kVoiceMetricsJson{"VoiceMetricsJson", kVoiceMetricsJsonFields};
const RecordSpec kVoiceCandidateJson{"VoiceCandidateJson", kVoiceCandidateJsonFields};
const RecordSpec kVoiceDescriptionJson{"VoiceDescriptionJson", kVoiceDescriptionJsonFields};
const RecordSpec kProtocolCatalogEntry{"ProtocolCatalogEntry", kProtocolCatalogEntryFields};
const RecordSpec kSpindrelOpenRequest{"SpindrelOpenRequest", kSpindrelOpenRequestFields};
const RecordSpec kRawCallRequest{"RawCallRequest", kRawCallRequestFields};
const RecordSpec kRawBidiStreamCallRequest{"RawBidiStreamCallRequest",
                                           kRawBidiStreamCallRequestFields};
// The client-stream spec takes the shared key table directly, since it adds nothing to it.
const RecordSpec kRawClientStreamCallRequest{"RawClientStreamCallRequest", kRawClientStreamKeys};
const RecordSpec kStreamOpenRequest{"StreamOpenRequest", kStreamOpenRequestFields};
const RecordSpec kBidiStreamOpenRequest{"BidiStreamOpenRequest", kBidiStreamOpenRequestFields};
const RecordSpec kBidiStreamSendRequest{"BidiStreamSendRequest", kBidiStreamSendRequestFields};
const RecordSpec kStreamNextRequest{"StreamNextRequest", kStreamNextRequestFields};
const RecordSpec kAbilityInvokeRequest{"AbilityInvokeRequest", kAbilityInvokeRequestFields};
const RecordSpec kProtocolInvokeRequest{"ProtocolInvokeRequest", kProtocolInvokeRequestFields};
const RecordSpec kListNodesHelperRequest{"ListNodesHelperRequest", kListNodesHelperRequestFields};
// Heartbeat uses the two-field node prefix as its whole table.
const RecordSpec kHeartbeatHelperRequest{"HeartbeatHelperRequest", kTenantNode};
// Drain and deregister share one three-field table.
const RecordSpec kDrainNodeHelperRequest{"DrainNodeHelperRequest", kTenantNodeReason};
const RecordSpec kDeregisterNodeHelperRequest{"DeregisterNodeHelperRequest", kTenantNodeReason};
const RecordSpec kListA2aAgentsHelperRequest{"ListA2aAgentsHelperRequest",
                                             kListA2aAgentsHelperRequestFields};
const RecordSpec kGetA2aAgentCardHelperRequest{"GetA2aAgentCardHelperRequest", kTenantNode};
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
// The tool call spec uses the shared tool-call keys unchanged.
const RecordSpec kCallMcpToolHelperRequest{"CallMcpToolHelperRequest", kToolCallKeys};
const RecordSpec kCallMcpToolStreamHelperRequest{"CallMcpToolStreamHelperRequest",
                                                 kCallMcpToolStreamHelperRequestFields};
const RecordSpec kListMcpToolsHelperRequest{"ListMcpToolsHelperRequest",
                                            kListMcpToolsHelperRequestFields};
const RecordSpec kVoiceCreateCallHelperRequest{"VoiceCreateCallHelperRequest",
                                               kVoiceCreateCallHelperRequestFields};
const RecordSpec kVoiceGetCallHelperRequest{"VoiceGetCallHelperRequest", kCallIds};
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
const RecordSpec kVoiceGetTransportSessionHelperRequest{"VoiceGetTransportSessionHelperRequest",
                                                        kTransportIds};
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
