#pragma once
// The Voice service's call operations: creating, reading and listing calls, joining and leaving
// them, media paths and metrics of participants, ending calls, and the call event watch. Business
// failures travel in each reply's `error` with the header status "completed"; from the point
// where a call is found, most replies carry the call's view beside their error. No operation
// writes an audit entry.

#include <asio/awaitable.hpp>

#include "quor/v1/voice.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

// Creates a call in the created state under the trimmed call id (or a fresh "call-<uuid>"), its
// participant limit bounded by the configured maximum, and publishes its first event.
asio::awaitable<Outcome<v1::CreateCallResponse>> handle_create_call(const RuntimeContext& ctx,
                                                                    v1::CreateCallRequest req,
                                                                    OperationContext& call);

asio::awaitable<Outcome<v1::GetCallResponse>> handle_get_call(const RuntimeContext& ctx,
                                                              v1::GetCallRequest req,
                                                              OperationContext& call);

// The tenant's calls, most recently updated first, filtered by state and participant, a page at
// a time; the page token is the decimal offset into that list.
asio::awaitable<Outcome<v1::ListCallsResponse>> handle_list_calls(const RuntimeContext& ctx,
                                                                  v1::ListCallsRequest req,
                                                                  OperationContext& call);

// Adds, revives or updates the caller's participant entry within the call's participant limit.
asio::awaitable<Outcome<v1::JoinCallResponse>> handle_join_call(const RuntimeContext& ctx,
                                                                v1::JoinCallRequest req,
                                                                OperationContext& call);

// Marks the participant left; the last active participant's leave ends the call. The transport
// sessions of the participant, and of the call once it ended, are closed afterwards.
asio::awaitable<Outcome<v1::LeaveCallResponse>> handle_leave_call(const RuntimeContext& ctx,
                                                                  v1::LeaveCallRequest req,
                                                                  OperationContext& call);

asio::awaitable<Outcome<v1::UpdateMediaPathResponse>> handle_update_media_path(
    const RuntimeContext& ctx, v1::UpdateMediaPathRequest req, OperationContext& call);

// Stores the participant's latest metrics, moves the call between active and degraded with a
// hysteresis and answers with an adaptation advice when the network calls for one.
asio::awaitable<Outcome<v1::ReportCallMetricsResponse>> handle_report_call_metrics(
    const RuntimeContext& ctx, v1::ReportCallMetricsRequest req, OperationContext& call);

// Ends the call for everybody (its owner or an active participant may), then closes its open
// transport sessions. Ending an ended call answers its view without any check.
asio::awaitable<Outcome<v1::EndCallResponse>> handle_end_call(const RuntimeContext& ctx,
                                                              v1::EndCallRequest req,
                                                              OperationContext& call);

// The call's retained events after from_sequence, then its new events, until its terminal event.
// Refusals end the call with a status; a watcher that falls behind the channel ends with
// ABORTED naming the sequence to resume from.
asio::awaitable<Status> handle_watch_call_events(const RuntimeContext& ctx,
                                                 v1::WatchCallEventsRequest req,
                                                 OperationContext& call,
                                                 ServerSink<v1::CallEvent>& sink);

// The advice for one report's network figures; nothing when the network is fine.
std::optional<v1::VoiceAdaptationDecision> decide_adaptation(double rtt_ms, double jitter_ms,
                                                             double packet_loss_ratio);

}  // namespace quor::runtime::voice
