// The exported C functions: thin shells that read their arguments, run one operation and write
// the result envelope, all inside the fault guard.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ability/invoke_ability.h"
#include "catalog/protocol_catalog.h"
#include "catalog/protocol_invoke.h"
#include "common/export_guard.h"
#include "common/result_envelope.h"
#include "common/session_registry.h"
#include "common/stream_registry.h"
#include "control/a2a/agent_operations.h"
#include "control/capability/capability_operations.h"
#include "control/capability/list_dir_deploy.h"
#include "control/capability/mcp_tool_stream.h"
#include "control/capability/mcp_tools.h"
#include "control/node/node_operations.h"
#include "control/operation_frame.h"
#include "control/voice/voice_operations.h"
#include "quor_spindrel_bridge.h"
#include "raw/export_body.h"
#include "raw/raw_calls.h"
#include "raw/stream_handles.h"
#include "records/request_reader.h"
#include "records/request_records.h"

namespace {

using quor::bridge::error_response_owned;
using quor::bridge::read_c_string_arg;
using quor::bridge::run_guarded;
namespace records = quor::bridge::records;
namespace voice = quor::bridge::voice;
namespace node = quor::bridge::node;
namespace capability = quor::bridge::capability;
namespace a2a = quor::bridge::a2a;

using quor::bridge::OperationResult;

// An operation that runs on a looked-up session.
using SessionOperation = OperationResult (*)(const records::Record&,
                                             const quor::bridge::BridgeSession&);

// Turns a failed operation into the shared error envelope and otherwise passes its JSON through
// unchanged, so an operation's answer is written as it is; deploy_mcp_list_dir below adds ok
// itself for this reason.
nlohmann::json answer(OperationResult result) {
  if (!result.ok()) return error_response_owned(std::move(result.error()));
  return std::move(result.value());
}

// The deployment answers without "ok"; its export adds it.
OperationResult deploy_mcp_list_dir(const records::Record& request,
                                    const quor::bridge::BridgeSession& session) {
  // Failures pass through untouched; only a successful answer gains ok: true.
  auto answer = capability::deploy_mcp_list_dir(request, session);
  if (!answer.ok()) return answer;
  return quor::bridge::with_ok_true(std::move(answer.value()));
}

// Prefixed to parse failures of request_json, giving invalid request json: followed by the
// parser's own text.
constexpr std::string_view kRequestPrefix = "invalid request json: ";

// Reads the host's text argument and parses it into its record; the failure text otherwise.
quor::bridge::Expected<records::Record> read_request(std::string_view arg_name, const char* text,
                                                     const records::RecordSpec& spec,
                                                     std::string_view failure_prefix) {
  // A failure to read the argument itself is returned without the prefix; only parse failures get
  // it.
  auto copy = read_c_string_arg(arg_name, text);
  if (!copy.ok()) return quor::bridge::Expected<records::Record>::failure(std::move(copy.error()));
  auto record = records::parse_record(spec, copy.value());
  // The prefix is inserted at the front of the error, so the parser's message stays intact after
  // it.
  if (!record.ok()) record.error().insert(0, failure_prefix);
  return record;
}

// The common flow: read and parse the request, look the session up, run the operation, write
// the envelope.
char* run_request_export(uint64_t session_handle, const char* request_json,
                         const records::RecordSpec& spec, SessionOperation operation) {
  // The whole flow runs inside run_guarded, which turns the returned JSON into the char* handed to
  // the host. The request is parsed before the session is looked up, so a malformed request is
  // reported even when the handle is unknown.
  return run_guarded([&]() -> nlohmann::json {
    auto record = read_request("request_json", request_json, spec, kRequestPrefix);
    if (!record.ok()) return error_response_owned(std::move(record.error()));
    // A failed lookup returns its error at once, and the operation never runs.
    auto session = quor::bridge::session_for_handle(session_handle);
    if (!session.ok()) return error_response_owned(std::move(session.error()));
    // The operation receives the session by reference, dereferenced from what the lookup returned.
    return answer(operation(record.value(), *session.value()));
  });
}

}  // namespace

extern "C" {

// The exports built on run_request_export differ only in the record spec that checks the request
// and the operation that runs it.
char* quor_spindrel_activate_capability_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kActivateCapabilityHelperRequest,
                            capability::activate_capability);
}

char* quor_spindrel_bidi_stream_call_json(uint64_t session_handle, const char* request_json) {
  // Raw, stream, ability and protocol exports go through session_export_body instead; it takes the
  // session handle, the request text and a spec, then calls back with the session, a handle and
  // the parsed record.
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kRawBidiStreamCallRequest,
        [](const auto& session, uint64_t, const records::Record& request) {
          return quor::bridge::raw::raw_bidi_stream_call(
              session, quor::bridge::raw::raw_stream_call_args(request));
        });
  });
}

char* quor_spindrel_bidi_stream_open_json(uint64_t session_handle, const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kBidiStreamOpenRequest,
        [](const auto& session, uint64_t handle, const records::Record& request) {
          // Open exports pass the handle to their open function along with the session and record.
          return quor::bridge::raw::bidi_stream_open(session, handle, request);
        });
  });
}

char* quor_spindrel_bidi_stream_send_json(uint64_t stream_handle, const char* request_json) {
  // Send works on a stream handle, so no session is looked up; raw::read_export_request reads the
  // record and raw::envelope wraps the result.
  return run_guarded([&]() -> nlohmann::json {
    auto record =
        quor::bridge::raw::read_export_request(request_json, records::kBidiStreamSendRequest);
    // A parse failure is answered with error_response_owned before any send happens.
    if (!record.ok()) return error_response_owned(std::move(record.error()));
    return quor::bridge::raw::envelope(
        quor::bridge::raw::bidi_stream_send(stream_handle, record.value()));
  });
}

char* quor_spindrel_call_mcp_tool_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kCallMcpToolHelperRequest,
                            capability::call_mcp_tool);
}

char* quor_spindrel_call_mcp_tool_stream_open_json(uint64_t session_handle,
                                                   const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kCallMcpToolStreamHelperRequest,
        [](const auto& session, uint64_t handle, const records::Record& request) {
          // The streaming tool call is an open export: it receives the handle, unlike
          // call_mcp_tool above.
          return capability::call_mcp_tool_stream_open(request, session, handle);
        });
  });
}

char* quor_spindrel_client_stream_call_json(uint64_t session_handle, const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kRawClientStreamCallRequest,
        [](const auto& session, uint64_t, const records::Record& request) {
          // Client streaming uses raw_stream_call_args, as the bidi call does, while server
          // streaming and unary calls use raw_call_args.
          return quor::bridge::raw::raw_client_stream_call(
              session, quor::bridge::raw::raw_stream_call_args(request));
        });
  });
}

char* quor_spindrel_deploy_mcp_list_dir_json(uint64_t session_handle, const char* request_json) {
  // Resolves to the local wrapper rather than capability::deploy_mcp_list_dir, so a successful
  // deploy answer gains ok: true.
  return run_request_export(session_handle, request_json, records::kDeployMcpListDirHelperRequest,
                            deploy_mcp_list_dir);
}

char* quor_spindrel_deregister_node_json(uint64_t session_handle, const char* request_json) {
  // Node operations follow the same path: spec check, session lookup, then the node operation.
  return run_request_export(session_handle, request_json, records::kDeregisterNodeHelperRequest,
                            node::deregister_node);
}

char* quor_spindrel_drain_node_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kDrainNodeHelperRequest,
                            node::drain_node);
}

char* quor_spindrel_get_a2a_agent_card_json(uint64_t session_handle, const char* request_json) {
  // A2A operations take the same generic path with their own specs.
  return run_request_export(session_handle, request_json, records::kGetA2aAgentCardHelperRequest,
                            a2a::get_a2a_agent_card);
}

char* quor_spindrel_heartbeat_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kHeartbeatHelperRequest,
                            node::heartbeat);
}

char* quor_spindrel_install_capability_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kInstallCapabilityHelperRequest,
                            capability::install_capability);
}

char* quor_spindrel_invoke_ability_json(uint64_t session_handle, const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kAbilityInvokeRequest,
        [](const auto& session, uint64_t, const records::Record& request) {
          // Ability invocation gets only the session and the record; the handle is unused.
          return quor::bridge::invoke_ability(session, request);
        });
  });
}

char* quor_spindrel_invoke_protocol_json(uint64_t session_handle, const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kProtocolInvokeRequest,
        [](const auto& session, uint64_t, const records::Record& request) {
          // Protocol invocation likewise ignores the handle and hands the parsed record to the
          // catalog.
          return quor::bridge::catalog::invoke_protocol(session, request);
        });
  });
}

char* quor_spindrel_list_a2a_agents_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kListA2aAgentsHelperRequest,
                            a2a::list_a2a_agents);
}

char* quor_spindrel_list_mcp_tools_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kListMcpToolsHelperRequest,
                            capability::list_mcp_tools);
}

char* quor_spindrel_list_nodes_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kListNodesHelperRequest,
                            node::list_nodes);
}

char* quor_spindrel_publish_capability_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kPublishCapabilityHelperRequest,
                            capability::publish_capability);
}

char* quor_spindrel_register_node_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kRegisterNodeHelperRequest,
                            node::register_node);
}

char* quor_spindrel_send_a2a_task_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kSendA2aTaskHelperRequest,
                            a2a::send_a2a_task);
}

char* quor_spindrel_server_stream_call_json(uint64_t session_handle, const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kRawCallRequest,
        [](const auto& session, uint64_t, const records::Record& request) {
          return quor::bridge::raw::raw_server_stream_call(
              session, quor::bridge::raw::raw_call_args(request));
        });
  });
}

char* quor_spindrel_server_stream_open_json(uint64_t session_handle, const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kStreamOpenRequest,
        [](const auto& session, uint64_t handle, const records::Record& request) {
          // Opening a server stream is the other export here that passes its callback handle on.
          return quor::bridge::raw::server_stream_open(session, handle, request);
        });
  });
}

char* quor_spindrel_unary_call_json(uint64_t session_handle, const char* request_json) {
  return run_guarded([&] {
    return quor::bridge::raw::session_export_body(
        session_handle, request_json, records::kRawCallRequest,
        [](const auto& session, uint64_t, const records::Record& request) {
          // The unary call reads the same kRawCallRequest spec and raw_call_args as
          // server_stream_call; only the raw function differs.
          return quor::bridge::raw::raw_unary_call(session,
                                                   quor::bridge::raw::raw_call_args(request));
        });
  });
}

char* quor_spindrel_uninstall_capability_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kUninstallCapabilityHelperRequest,
                            capability::uninstall_capability);
}

char* quor_spindrel_update_mcp_list_dir_json(uint64_t session_handle, const char* request_json) {
  // Uses capability::update_mcp_list_dir directly, so unlike deploy its answer gets no ok added
  // here.
  return run_request_export(session_handle, request_json, records::kUpdateMcpListDirHelperRequest,
                            capability::update_mcp_list_dir);
}

char* quor_spindrel_voice_add_transport_candidate_json(uint64_t session_handle,
                                                       const char* request_json) {
  // The voice exports map one to one onto the voice operations, each with its own record spec.
  return run_request_export(session_handle, request_json,
                            records::kVoiceAddTransportCandidateHelperRequest,
                            voice::add_transport_candidate);
}

char* quor_spindrel_voice_create_call_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kVoiceCreateCallHelperRequest,
                            voice::create_call);
}

char* quor_spindrel_voice_create_transport_session_json(uint64_t session_handle,
                                                        const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kVoiceCreateTransportSessionHelperRequest,
                            voice::create_transport_session);
}

char* quor_spindrel_voice_end_call_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kVoiceEndCallHelperRequest,
                            voice::end_call);
}

char* quor_spindrel_voice_end_transport_session_json(uint64_t session_handle,
                                                     const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kVoiceEndTransportSessionHelperRequest,
                            voice::end_transport_session);
}

char* quor_spindrel_voice_get_call_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kVoiceGetCallHelperRequest,
                            voice::get_call);
}

char* quor_spindrel_voice_get_transport_session_json(uint64_t session_handle,
                                                     const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kVoiceGetTransportSessionHelperRequest,
                            voice::get_transport_session);
}

char* quor_spindrel_voice_join_call_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kVoiceJoinCallHelperRequest,
                            voice::join_call);
}

char* quor_spindrel_voice_leave_call_json(uint64_t session_handle, const char* request_json) {
  return run_request_export(session_handle, request_json, records::kVoiceLeaveCallHelperRequest,
                            voice::leave_call);
}

char* quor_spindrel_voice_refresh_transport_lease_json(uint64_t session_handle,
                                                       const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kVoiceRefreshTransportLeaseHelperRequest,
                            voice::refresh_transport_lease);
}

char* quor_spindrel_voice_report_call_metrics_json(uint64_t session_handle,
                                                   const char* request_json) {
  return run_request_export(session_handle, request_json, records::kVoiceReportMetricsHelperRequest,
                            voice::report_call_metrics);
}

char* quor_spindrel_voice_set_transport_description_json(uint64_t session_handle,
                                                         const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kVoiceSetTransportDescriptionHelperRequest,
                            voice::set_transport_description);
}

char* quor_spindrel_voice_update_media_path_json(uint64_t session_handle,
                                                 const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kVoiceUpdateMediaPathHelperRequest, voice::update_media_path);
}

char* quor_spindrel_voice_watch_call_events_json(uint64_t session_handle,
                                                 const char* request_json) {
  // Watch exports take the same path as the others, but the operation holds the host's calling
  // thread while it collects, for up to its clamped timeout of at most 60000 ms.
  return run_request_export(session_handle, request_json,
                            records::kVoiceWatchCallEventsHelperRequest, voice::watch_call_events);
}

char* quor_spindrel_voice_watch_transport_events_json(uint64_t session_handle,
                                                      const char* request_json) {
  return run_request_export(session_handle, request_json,
                            records::kVoiceWatchTransportEventsHelperRequest,
                            voice::watch_transport_events);
}

char* quor_spindrel_client_open_json(const char* config_json) {
  // Opening needs no session handle; the config is parsed with its own spec and prefix, and the
  // new handle is returned under the handle key.
  return run_guarded([&]() -> nlohmann::json {
    auto record = read_request("config_json", config_json, records::kSpindrelOpenRequest,
                               "invalid config json: ");
    if (!record.ok()) return error_response_owned(std::move(record.error()));
    // The handle returned here is the one that later exports pass as session_handle.
    auto handle = quor::bridge::open_session(record.value());
    if (!handle.ok()) return error_response_owned(std::move(handle.error()));
    return quor::bridge::with_ok_true({{"handle", handle.value()}});
  });
}

char* quor_spindrel_client_close_json(uint64_t session_handle) {
  return run_guarded([&]() -> nlohmann::json {
    // close_session's value is reported under removed; a failed close becomes an error envelope
    // instead.
    auto removed = quor::bridge::close_session(session_handle);
    if (!removed.ok()) return error_response_owned(std::move(removed.error()));
    return quor::bridge::with_ok_true({{"removed", removed.value()}});
  });
}

char* quor_spindrel_stream_next_json(uint64_t stream_handle, const char* request_json) {
  return run_guarded([&]() -> nlohmann::json {
    std::optional<uint64_t> timeout_ms;
    // A null request_json is allowed here and means the default wait; a non-null one must parse.
    if (request_json != nullptr) {
      auto record =
          read_request("request_json", request_json, records::kStreamNextRequest, kRequestPrefix);
      if (!record.ok()) return error_response_owned(std::move(record.error()));
      // A record without timeout_ms also leaves the optional empty.
      timeout_ms = record.value().unsigned_int("timeout_ms");
    }
    // Worked values: no timeout_ms waits 30000 ms; 0 becomes 1 ms, so a zero never reaches
    // stream_next; 250 stays 250 ms.
    const uint64_t wait_ms = !timeout_ms ? 30000 : (*timeout_ms == 0 ? 1 : *timeout_ms);
    // The wait goes to raw::stream_next, and raw::envelope wraps the result, as with send and
    // close.
    return quor::bridge::raw::envelope(quor::bridge::raw::stream_next(stream_handle, wait_ms));
  });
}

char* quor_spindrel_stream_close_json(uint64_t stream_handle) {
  return run_guarded([&]() -> nlohmann::json {
    // Closing needs no request; the stream handle alone names the stream.
    return quor::bridge::raw::envelope(quor::bridge::raw::stream_close(stream_handle));
  });
}

char* quor_spindrel_protocol_catalog_json(void) {
  // Catalog and coverage take no arguments but still go through run_guarded for the same envelope
  // and fault handling.
  return run_guarded([] { return quor::bridge::catalog::protocol_catalog_answer(); });
}

char* quor_spindrel_protocol_coverage_json(void) {
  return run_guarded([] { return quor::bridge::catalog::protocol_coverage(); });
}

// Releases with std::free, so the host hands back each string these exports return, once;
// std::free on null does nothing.
void quor_spindrel_string_free(char* text) { std::free(text); }

}  // extern "C"
