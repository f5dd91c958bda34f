/*
 * Declares the voice operations the exported C functions run, each taking the parsed request
 * record and the session its handle names, and returning an OperationResult. The shared signature
 * matches the SessionOperation pointer type in exports.cpp, so each one is handed straight to
 * run_request_export; changing a parameter breaks that binding.
 */
#pragma once

#include "common/session_registry.h"
#include "control/operation_frame.h"
#include "records/record.h"

// The voice operations behind the exports: each checks its record, calls one Voice method and
// answers with its view. All but the two watches run under the session's gate.
namespace quor::bridge::voice {

OperationResult create_call(const records::Record& request, const BridgeSession& session);
OperationResult get_call(const records::Record& request, const BridgeSession& session);
OperationResult join_call(const records::Record& request, const BridgeSession& session);
OperationResult leave_call(const records::Record& request, const BridgeSession& session);
OperationResult end_call(const records::Record& request, const BridgeSession& session);
OperationResult update_media_path(const records::Record& request, const BridgeSession& session);
OperationResult report_call_metrics(const records::Record& request, const BridgeSession& session);

// The transport operations read tenant_id and call_id from the record; all but create also need
// transport_session_id.
OperationResult create_transport_session(const records::Record& request,
                                         const BridgeSession& session);
OperationResult get_transport_session(const records::Record& request, const BridgeSession& session);
OperationResult set_transport_description(const records::Record& request,
                                          const BridgeSession& session);
OperationResult add_transport_candidate(const records::Record& request,
                                        const BridgeSession& session);
OperationResult refresh_transport_lease(const records::Record& request,
                                        const BridgeSession& session);
OperationResult end_transport_session(const records::Record& request, const BridgeSession& session);

// The watches hold the calling thread until a terminal event, the stream's end, the clamped
// timeout or max_events.
OperationResult watch_call_events(const records::Record& request, const BridgeSession& session);
OperationResult watch_transport_events(const records::Record& request,
                                       const BridgeSession& session);

}  // namespace quor::bridge::voice
