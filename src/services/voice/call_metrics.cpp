// ReportCallMetrics: a participant's network figures, the call's quality state and the
// adaptation advice.

#include <cmath>
#include <cstdio>

#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/voice.h"
#include "services/voice/voice_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

namespace {

// A call degrades at any of these (the same as the strongest advice) ...
constexpr double kDegradeRttMs = 400.0;
constexpr double kDegradeJitterMs = 80.0;
constexpr double kDegradeLoss = 0.12;
// ... and recovers only when all three are at or below these, so that it does not flap.
constexpr double kRecoverRttMs = 200.0;
constexpr double kRecoverJitterMs = 30.0;
constexpr double kRecoverLoss = 0.03;

// The mild thresholds only pick the gentler advice in decide_adaptation; they never change the
// call's state.
constexpr double kMildRttMs = 250.0;
constexpr double kMildJitterMs = 40.0;
constexpr double kMildLoss = 0.05;

// The first rule the figures break, or nothing. Negative zero passes as not below 0.
std::optional<std::string> metrics_problem(const v1::VoiceNetworkMetrics& m) {
  // isfinite is needed because infinity would pass v >= 0.0. NaN is refused here as well.
  auto non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!non_negative(m.rtt_ms())) return "metrics.rtt_ms must be a finite non-negative value";
  if (!non_negative(m.jitter_ms())) return "metrics.jitter_ms must be a finite non-negative value";
  const double loss = m.packet_loss_ratio();
  // Both ends are inclusive, so a loss of exactly 0.0 or 1.0 is accepted.
  if (!std::isfinite(loss) || loss < 0.0 || loss > 1.0) {
    return "metrics.packet_loss_ratio must be within [0.0, 1.0]";
  }
  // The audio level may be any finite value, negative included; only NaN and infinities are
  // refused.
  if (!std::isfinite(m.audio_level_dbov())) return "metrics.audio_level_dbov must be finite";
  return std::nullopt;
}

// The call's state after one report: active and degraded move with the hysteresis, every other
// state stays.
std::int32_t quality_state(std::int32_t state, const v1::VoiceNetworkMetrics& m) {
  // Degrading uses >= and recovering uses <=, with a gap between them. For example, at rtt 300 an
  // active call stays active and a degraded call stays degraded. A degraded call recovers only
  // when rtt <= 200, loss <= 0.03 and jitter <= 30 hold together.
  if (state == kCallActive &&
      (m.rtt_ms() >= kDegradeRttMs || m.packet_loss_ratio() >= kDegradeLoss ||
       m.jitter_ms() >= kDegradeJitterMs)) {
    return kCallDegraded;
  }
  if (state == kCallDegraded && m.rtt_ms() <= kRecoverRttMs &&
      m.packet_loss_ratio() <= kRecoverLoss && m.jitter_ms() <= kRecoverJitterMs) {
    return kCallActive;
  }
  return state;
}

// Formats with a fixed number of decimals, so fixed(0.1, 5) gives "0.10000". snprintf truncates
// any text longer than the buffer instead of writing past it.
std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", digits, value);
  return buf;
}

}  // namespace

// The strong thresholds are checked first, so figures that pass both sets get the strong advice.
// For example, loss 0.06, jitter 10 and rtt 100 give 32 kbps with FEC and no DTX. Loss 0.12 gives
// 24 kbps with DTX. Figures below every mild threshold give no advice.
std::optional<v1::VoiceAdaptationDecision> decide_adaptation(double rtt_ms, double jitter_ms,
                                                             double packet_loss_ratio) {
  v1::VoiceAdaptationDecision decision;
  if (packet_loss_ratio >= kDegradeLoss || jitter_ms >= kDegradeJitterMs ||
      rtt_ms >= kDegradeRttMs) {
    decision.set_target_bitrate_kbps(24);
    decision.set_target_ptime_ms(40);
    decision.set_enable_fec(true);
    decision.set_request_dtx(true);
    decision.set_reason("high_loss_or_jitter");
    return decision;
  }
  if (packet_loss_ratio >= kMildLoss || jitter_ms >= kMildJitterMs || rtt_ms >= kMildRttMs) {
    decision.set_target_bitrate_kbps(32);
    decision.set_target_ptime_ms(30);
    decision.set_enable_fec(true);
    decision.set_request_dtx(false);
    decision.set_reason("mild_network_pressure");
    return decision;
  }
  return std::nullopt;
}

// Validates the report and applies it under the call's entry. Advice is added to the reply only
// when the report was applied, because decision is set only after every check has passed.
asio::awaitable<Outcome<v1::ReportCallMetricsResponse>> handle_report_call_metrics(
    const RuntimeContext& ctx, v1::ReportCallMetricsRequest req, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::ReportCallMetricsResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string participant_id = trimmed(req.participant_id());
  const std::int64_t now = ctx.clock->now_unix_ms();

  // Set by a report that was applied.
  std::optional<v1::VoiceAdaptationDecision> decision;
  auto report = [&](VoiceCall& c) -> CallAnswer {
    // The checks run in order: ended call, missing metrics, invalid figures, then the acting
    // participant. A bad report to an ended call is therefore answered with the call's terminal
    // error.
    if (c.state == kCallEnded) return {call_terminal_error(), call_view(c)};
    if (!req.has_metrics()) {
      return {error_new(kCodeInvalidMetrics, "metrics is required", false), call_view(c)};
    }
    const v1::VoiceNetworkMetrics& metrics = req.metrics();
    if (auto problem = metrics_problem(metrics)) {
      return {error_new(kCodeInvalidMetrics, std::move(*problem), false), call_view(c)};
    }
    ActingParticipant acting = acting_participant(c, participant_id, opening.envelope);
    if (acting.error) return {std::move(acting.error), call_view(c)};

    *acting.participant->mutable_latest_metrics() = metrics;
    acting.participant->set_last_updated_unix_ms(now);
    c.updated_at_unix_ms = now;
    decision =
        decide_adaptation(metrics.rtt_ms(), metrics.jitter_ms(), metrics.packet_loss_ratio());
    // The new state depends only on the old state and this single report, so one bad report is
    // enough to degrade an active call.
    const std::int32_t old_state = c.state;
    c.state = quality_state(old_state, metrics);
    publish_call_event(st, c,
                       {.event_type = kEventMetricsReported,
                        .participant_id = participant_id,
                        .summary = {{"jitter_ms", fixed(metrics.jitter_ms(), 3)},
                                    {"packet_loss_ratio", fixed(metrics.packet_loss_ratio(), 5)}},
                        .adaptation = decision,
                        .timestamp_unix_ms = now});
    // A quality change is announced as a second event after the metrics event, and only when the
    // state actually moved.
    if (c.state != old_state) {
      publish_call_event(
          st, c,
          {.event_type = kEventQualityChanged,
           .summary = {{"from", std::to_string(old_state)}, {"to", std::to_string(c.state)}},
           .adaptation = decision,
           .timestamp_unix_ms = now});
    }
    return {std::nullopt, call_view(c)};
  };
  put_answer(reply, with_call(*st.voice, opening.tenant, trimmed(req.call_id()), report));
  if (decision) *reply.mutable_adaptation() = std::move(*decision);
  co_return std::move(reply);
}

}  // namespace quor::runtime::voice
