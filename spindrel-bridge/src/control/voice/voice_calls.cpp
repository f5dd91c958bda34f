// The call operations: create, get, join, leave, end, media path and metrics.
#include <utility>

#include "control/voice/voice_call.h"
#include "control/voice/voice_operations.h"
#include "quor/v1/voice.pb.h"

namespace quor::bridge::voice {
namespace {

namespace v1 = quor::v1;

// end_reason must be 0 through 5 to pass checked_enum.
constexpr std::uint32_t kEndReasonValues = 6;

// Each entry gives the call context's label, the method path, and the SDK name used in error text.
constexpr VoiceMethod kCreateCall{"sdk-voice-create-call", "/quor.v1.Voice/CreateCall",
                                  "create_voice_call"};
constexpr VoiceMethod kGetCall{"sdk-voice-get-call", "/quor.v1.Voice/GetCall", "get_voice_call"};
constexpr VoiceMethod kJoinCall{"sdk-voice-join-call", "/quor.v1.Voice/JoinCall",
                                "join_voice_call"};
constexpr VoiceMethod kLeaveCall{"sdk-voice-leave-call", "/quor.v1.Voice/LeaveCall",
                                 "leave_voice_call"};
constexpr VoiceMethod kEndCall{"sdk-voice-end-call", "/quor.v1.Voice/EndCall", "end_voice_call"};
constexpr VoiceMethod kUpdateMediaPath{"sdk-voice-update-media-path",
                                       "/quor.v1.Voice/UpdateMediaPath", "update_voice_media_path"};
constexpr VoiceMethod kReportMetrics{"sdk-voice-report-metrics", "/quor.v1.Voice/ReportCallMetrics",
                                     "report_voice_call_metrics"};

// The codec profile a request names, each absent member zero; texts are passed as given.
void fill_codec_profile(const records::Record& json, v1::VoiceCodecProfile& profile) {
  // The codec text is neither trimmed nor required, unlike most request texts; numeric members are
  // narrowed to 32 bits.
  profile.set_codec(json.text("codec").value_or(""));
  profile.set_sample_rate_hz(
      static_cast<std::uint32_t>(json.unsigned_int("sample_rate_hz").value_or(0)));
  profile.set_channels(static_cast<std::uint32_t>(json.unsigned_int("channels").value_or(0)));
  profile.set_ptime_ms(static_cast<std::uint32_t>(json.unsigned_int("ptime_ms").value_or(0)));
  profile.set_max_bitrate_kbps(
      static_cast<std::uint32_t>(json.unsigned_int("max_bitrate_kbps").value_or(0)));
  profile.set_fec_enabled(json.boolean("fec_enabled").value_or(false));
  profile.set_dtx_enabled(json.boolean("dtx_enabled").value_or(false));
}

// Entries are copied into the message's map; an absent metadata field adds none.
void fill_metadata(const records::Record& request,
                   google::protobuf::Map<std::string, std::string>& out) {
  for (auto& [key, value] :
       request.text_map("metadata").value_or(std::map<std::string, std::string>())) {
    out[key] = value;
  }
}

// Gives the reply handler for methods whose answer is only the call view.
template <class Reply>
auto call_view(const VoiceMethod& method) {
  // method is captured by reference; every caller passes one of the namespace constants above,
  // which outlive the call.
  return [&method](const Reply& reply) { return call_answer(method, reply); };
}

}  // namespace

OperationResult create_call(const records::Record& request, const BridgeSession& session) {
  // Only the tenant is required; call_id and display_name are sent empty when absent or blank.
  auto ids = required_texts(request, {"tenant_id"});
  if (!ids.ok()) return failed(ids);
  v1::CreateCallRequest message;
  message.set_call_id(optional_trimmed(request, "call_id").value_or(""));
  message.set_display_name(optional_trimmed(request, "display_name").value_or(""));
  // An absent limit is sent as 0, narrowed to 32 bits.
  message.set_participant_limit(
      static_cast<std::int32_t>(request.signed_int("participant_limit").value_or(0)));
  // Without a nested "preferred_codec" record the message carries no codec profile at all, rather
  // than one full of zeros.
  if (const auto* codec = request.record("preferred_codec")) {
    fill_codec_profile(*codec, *message.mutable_preferred_codec());
  }
  fill_metadata(request, *message.mutable_metadata());
  return gated_sdk_call<v1::CreateCallResponse>(session, kCreateCall, ids.value()[0],
                                                std::move(message),
                                                call_view<v1::CreateCallResponse>(kCreateCall));
}

OperationResult get_call(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "call_id"});
  if (!ids.ok()) return failed(ids);
  v1::GetCallRequest message;
  message.set_call_id(ids.value()[1]);
  return gated_sdk_call<v1::GetCallResponse>(session, kGetCall, ids.value()[0], std::move(message),
                                             call_view<v1::GetCallResponse>(kGetCall));
}

OperationResult join_call(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "call_id"});
  if (!ids.ok()) return failed(ids);
  // Checked before the message is built: a transport of 4 or more, or negative, fails; absent is
  // sent as 0.
  auto transport = checked_enum(request, "transport", kTransportValues);
  if (!transport.ok()) return failed(transport);
  v1::JoinCallRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_participant_id(optional_trimmed(request, "participant_id").value_or(""));
  message.set_node_id(optional_trimmed(request, "node_id").value_or(""));
  message.set_transport(transport.value().value_or(0));
  message.set_stream_session_id(optional_trimmed(request, "stream_session_id").value_or(""));
  if (const auto* codec = request.record("codec_profile")) {
    fill_codec_profile(*codec, *message.mutable_codec_profile());
  }
  message.set_muted(request.boolean("muted").value_or(false));
  return gated_sdk_call<v1::JoinCallResponse>(session, kJoinCall, ids.value()[0],
                                              std::move(message),
                                              call_view<v1::JoinCallResponse>(kJoinCall));
}

// Leaving requires the participant, unlike joining, where participant_id is optional and may be
// sent empty.
OperationResult leave_call(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "call_id", "participant_id"});
  if (!ids.ok()) return failed(ids);
  v1::LeaveCallRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_participant_id(ids.value()[2]);
  message.set_reason(optional_trimmed(request, "reason").value_or(""));
  return gated_sdk_call<v1::LeaveCallResponse>(session, kLeaveCall, ids.value()[0],
                                               std::move(message),
                                               call_view<v1::LeaveCallResponse>(kLeaveCall));
}

OperationResult end_call(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "call_id"});
  if (!ids.ok()) return failed(ids);
  // With kEndReasonValues of 6, an end_reason of 6 fails here; an absent one is sent as 0.
  auto end_reason = checked_enum(request, "end_reason", kEndReasonValues);
  if (!end_reason.ok()) return failed(end_reason);
  v1::EndCallRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_end_reason(end_reason.value().value_or(0));
  message.set_detail(optional_trimmed(request, "detail").value_or(""));
  return gated_sdk_call<v1::EndCallResponse>(session, kEndCall, ids.value()[0], std::move(message),
                                             call_view<v1::EndCallResponse>(kEndCall));
}

OperationResult update_media_path(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "call_id", "participant_id"});
  if (!ids.ok()) return failed(ids);
  // The same transport check as join_call, run before the message is built.
  auto transport = checked_enum(request, "transport", kTransportValues);
  if (!transport.ok()) return failed(transport);
  v1::UpdateMediaPathRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_participant_id(ids.value()[2]);
  message.set_transport(transport.value().value_or(0));
  message.set_stream_session_id(optional_trimmed(request, "stream_session_id").value_or(""));
  message.set_muted(request.boolean("muted").value_or(false));
  return gated_sdk_call<v1::UpdateMediaPathResponse>(
      session, kUpdateMediaPath, ids.value()[0], std::move(message),
      call_view<v1::UpdateMediaPathResponse>(kUpdateMediaPath));
}

OperationResult report_call_metrics(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "call_id", "participant_id"});
  if (!ids.ok()) return failed(ids);
  // metrics must be a nested record; a missing one fails before the gate is taken.
  const auto* metrics = request.record("metrics");
  if (metrics == nullptr) return OperationResult::failure("metrics is required");
  v1::ReportCallMetricsRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_participant_id(ids.value()[2]);
  auto& out = *message.mutable_metrics();
  // Each absent metric is sent as 0.
  out.set_rtt_ms(metrics->number("rtt_ms").value_or(0.0));
  out.set_jitter_ms(metrics->number("jitter_ms").value_or(0.0));
  out.set_packet_loss_ratio(metrics->number("packet_loss_ratio").value_or(0.0));
  out.set_concealed_samples(
      static_cast<std::uint32_t>(metrics->unsigned_int("concealed_samples").value_or(0)));
  out.set_audio_level_dbov(metrics->number("audio_level_dbov").value_or(0.0));
  return gated_sdk_call<v1::ReportCallMetricsResponse>(
      session, kReportMetrics, ids.value()[0], std::move(message),
      [](const v1::ReportCallMetricsResponse& reply) {
        // A reply without a call view fails here, and gated_sdk_call then prefixes the text with
        // "sdk report_voice_call_metrics failed: ".
        auto answer = call_answer(kReportMetrics, reply);
        if (answer.ok()) {
          // "adaptation" is null when the reply carries no decision, so the key is present in
          // every successful answer.
          answer.value()["adaptation"] = reply.has_adaptation()
                                             ? voice_adaptation_decision_json(reply.adaptation())
                                             : nlohmann::json(nullptr);
        }
        return answer;
      });
}

}  // namespace quor::bridge::voice
