/*
 * Gives tests a runtime state plus one-call wrappers around the Voice call handlers. Each wrapper
 * builds its request with with_envelope, fills in the ids and options, runs the handler in-process
 * through call_unary on the fixture's ctx, and returns the typed reply. history reads a call's
 * retained events straight from the call registry. metrics and code_and_message build or flatten
 * values so that table rows can be compared in one expectation.
 */
#pragma once
// A runtime state with a settable clock and short ways to run the call operations of the Voice
// service in-process: each helper names the tenant and the principal of its envelope ("" leaves
// the principal out) and returns the reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/voice.pb.h"
#include "services/voice/call_registry.h"
#include "services/voice/voice.h"
#include "services/voice/voice_state.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::testing {

struct VoiceFixture : StateFixture {
  explicit VoiceFixture(runtime::RuntimeConfig config = {}) : StateFixture(std::move(config)) {}

  // Dereferences state().voice directly, so the fixture's state must have been built with the
  // voice service present.
  runtime::voice::VoiceState& voice() { return *state().voice; }

  v1::CreateCallResponse create(const std::string& tenant, const std::string& principal,
                                const std::string& call_id, std::int32_t limit = 0) {
    v1::CreateCallRequest r = with_envelope(v1::CreateCallRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_participant_limit(limit);
    return call_unary(ctx, runtime::voice::handle_create_call, std::move(r));
  }

  v1::GetCallResponse get(const std::string& tenant, const std::string& call_id) {
    // Get sends an envelope with only the tenant and no principal, unlike the mutating wrappers.
    v1::GetCallRequest r = with_envelope(v1::GetCallRequest{}, tenant);
    r.set_call_id(call_id);
    return call_unary(ctx, runtime::voice::handle_get_call, std::move(r));
  }

  // The caller passes the rest of the request already filled in, and only the envelope is added
  // here. Its tenant defaults to "acme" and it carries no principal.
  v1::ListCallsResponse list(v1::ListCallsRequest r, const std::string& tenant = "acme") {
    return call_unary(ctx, runtime::voice::handle_list_calls, with_envelope(std::move(r), tenant));
  }

  v1::JoinCallResponse join(const std::string& tenant, const std::string& principal,
                            const std::string& call_id, const std::string& participant = "",
                            v1::JoinCallRequest r = {}) {
    // The caller's request is kept, and only its envelope, call id and participant id are
    // overwritten. A test can therefore preset any other join field and still use this wrapper.
    r = with_envelope(std::move(r), tenant, principal);
    r.set_call_id(call_id);
    r.set_participant_id(participant);
    return call_unary(ctx, runtime::voice::handle_join_call, std::move(r));
  }

  v1::LeaveCallResponse leave(const std::string& tenant, const std::string& principal,
                              const std::string& call_id, const std::string& participant,
                              const std::string& reason = "") {
    v1::LeaveCallRequest r = with_envelope(v1::LeaveCallRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_participant_id(participant);
    r.set_reason(reason);
    return call_unary(ctx, runtime::voice::handle_leave_call, std::move(r));
  }

  v1::EndCallResponse end(const std::string& tenant, const std::string& principal,
                          const std::string& call_id, std::int32_t reason = 0,
                          const std::string& detail = "") {
    v1::EndCallRequest r = with_envelope(v1::EndCallRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_end_reason(reason);
    r.set_detail(detail);
    return call_unary(ctx, runtime::voice::handle_end_call, std::move(r));
  }

  v1::UpdateMediaPathResponse update_media(const std::string& tenant, const std::string& principal,
                                           const std::string& call_id,
                                           const std::string& participant,
                                           v1::UpdateMediaPathRequest r = {}) {
    // Same pattern as join: media path fields preset by the caller survive, and the envelope and
    // both ids are replaced.
    r = with_envelope(std::move(r), tenant, principal);
    r.set_call_id(call_id);
    r.set_participant_id(participant);
    return call_unary(ctx, runtime::voice::handle_update_media_path, std::move(r));
  }

  v1::ReportCallMetricsResponse report(const std::string& tenant, const std::string& principal,
                                       const std::string& call_id, const std::string& participant,
                                       std::optional<v1::VoiceNetworkMetrics> metrics) {
    v1::ReportCallMetricsRequest r =
        with_envelope(v1::ReportCallMetricsRequest{}, tenant, principal);
    r.set_call_id(call_id);
    r.set_participant_id(participant);
    // With std::nullopt the metrics message is never set, so a test can check how the handler
    // answers a report that has no metrics at all.
    if (metrics) *r.mutable_metrics() = *metrics;
    return call_unary(ctx, runtime::voice::handle_report_call_metrics, std::move(r));
  }

  // The call's retained events, oldest first.
  std::vector<v1::CallEvent> history(const std::string& tenant, const std::string& call_id) {
    // Looks the call up under its tenant-scoped key with read-only access. An unknown call gives
    // an empty vector rather than an error. The events are copied out, so the result does not
    // refer into the registry after the callback returns.
    return voice().calls.with_entry_read(
        runtime::voice::tenant_scoped_key(tenant, call_id), [](const runtime::voice::VoiceCall* c) {
          if (c == nullptr) return std::vector<v1::CallEvent>{};
          return std::vector<v1::CallEvent>(c->event_history.begin(), c->event_history.end());
        });
  }
};

// Builds the metrics payload for report. The audio level defaults to -20 dBov for tests that care
// only about the network figures.
inline v1::VoiceNetworkMetrics metrics(double rtt_ms, double jitter_ms, double loss,
                                       double audio_level_dbov = -20.0) {
  v1::VoiceNetworkMetrics m;
  m.set_rtt_ms(rtt_ms);
  m.set_jitter_ms(jitter_ms);
  m.set_packet_loss_ratio(loss);
  m.set_audio_level_dbov(audio_level_dbov);
  return m;
}

// Code and message of an error, for comparing with a table row in one expectation.
inline std::pair<std::string, std::string> code_and_message(const v1::Error& e) {
  return {e.code(), e.message()};
}

}  // namespace quor::testing
