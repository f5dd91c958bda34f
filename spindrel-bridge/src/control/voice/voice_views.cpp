/*
 * Converts voice protobuf replies and events into nlohmann::json objects for the host's answers.
 * The public views nest one another: a call view lists participant views, which hold codec and
 * metrics views, and a transport session view lists ICE server and candidate views and holds
 * description views. Helpers in the anonymous namespace cover the recurring shapes
 * (presence-checked sub-messages, repeated fields, string maps and doubles). The two event views
 * share one builder for their common keys before each adds its own.
 */
#include "control/voice/voice_views.h"

#include <cmath>
#include <map>
#include <string>

namespace quor::bridge::voice {
namespace {

using nlohmann::json;

// JSON text has no NaN or infinity, so a jitter_ms of NaN, for example, is written as null rather
// than as a number.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// protobuf Map iteration order is unspecified, but a default nlohmann object keeps its keys
// sorted, so the output order is stable.
json text_map(const google::protobuf::Map<std::string, std::string>& map) {
  json out = json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

// Presence is passed in because an unset sub-message still reads as its default instance; without
// the flag, an absent codec profile would show as a block of zeros.
template <class Message, class View>
json optional_view(bool present, const Message& message, View view) {
  return present ? view(message) : json(nullptr);
}

// An empty repeated field yields [], not null.
template <class Item, class View>
json list_view(const google::protobuf::RepeatedPtrField<Item>& items, View view) {
  json out = json::array();
  for (const auto& item : items) out.push_back(view(item));
  return out;
}

// concealed_samples is an integer and is written directly; only the four doubles pass through
// finite_or_null.
json metrics_json(const quor::v1::VoiceNetworkMetrics& metrics) {
  return {{"audio_level_dbov", finite_or_null(metrics.audio_level_dbov())},
          {"concealed_samples", metrics.concealed_samples()},
          {"jitter_ms", finite_or_null(metrics.jitter_ms())},
          {"packet_loss_ratio", finite_or_null(metrics.packet_loss_ratio())},
          {"rtt_ms", finite_or_null(metrics.rtt_ms())}};
}

// The keys a call event and a transport event share.
template <class Event>
json event_common_json(const Event& event) {
  // CallEvent and VoiceTransportEvent both provide these ten accessors, so one template serves
  // both event views.
  return {{"call_id", event.call_id()},           {"event_id", event.event_id()},
          {"event_type", event.event_type()},     {"participant_id", event.participant_id()},
          {"sequence", event.sequence()},         {"state", event.state()},
          {"summary", text_map(event.summary())}, {"tenant_id", event.tenant_id()},
          {"terminal", event.terminal()},         {"timestamp_unix_ms", event.timestamp_unix_ms()}};
}

}  // namespace

// Scalars are written as their getters return them, so an unset bitrate reads 0.
json voice_codec_profile_json(const quor::v1::VoiceCodecProfile& profile) {
  return {{"channels", profile.channels()},
          {"codec", profile.codec()},
          {"dtx_enabled", profile.dtx_enabled()},
          {"fec_enabled", profile.fec_enabled()},
          {"max_bitrate_kbps", profile.max_bitrate_kbps()},
          {"ptime_ms", profile.ptime_ms()},
          {"sample_rate_hz", profile.sample_rate_hz()}};
}

json voice_adaptation_decision_json(const quor::v1::VoiceAdaptationDecision& decision) {
  return {{"enable_fec", decision.enable_fec()},
          {"reason", decision.reason()},
          {"request_dtx", decision.request_dtx()},
          {"target_bitrate_kbps", decision.target_bitrate_kbps()},
          {"target_ptime_ms", decision.target_ptime_ms()}};
}

// A participant that has not left has no left_at_unix_ms and gets null, which keeps 0 and absent
// distinct; codec_profile and latest_metrics are null when unset.
json voice_participant_json(const quor::v1::CallParticipant& participant) {
  return {{"codec_profile", optional_view(participant.has_codec_profile(),
                                          participant.codec_profile(), voice_codec_profile_json)},
          {"joined_at_unix_ms", participant.joined_at_unix_ms()},
          {"last_updated_unix_ms", participant.last_updated_unix_ms()},
          {"latest_metrics", optional_view(participant.has_latest_metrics(),
                                           participant.latest_metrics(), metrics_json)},
          {"left_at_unix_ms",
           participant.has_left_at_unix_ms() ? json(participant.left_at_unix_ms()) : json(nullptr)},
          {"muted", participant.muted()},
          {"node_id", participant.node_id()},
          {"participant_id", participant.participant_id()},
          {"principal_id", participant.principal_id()},
          {"stream_session_id", participant.stream_session_id()},
          {"transport", participant.transport()}};
}

// ended_at_unix_ms is null while has_ended_at_unix_ms is false; participants is an array even when
// no one has joined.
json voice_call_json(const quor::v1::VoiceCallView& call) {
  return {{"call_id", call.call_id()},
          {"created_at_unix_ms", call.created_at_unix_ms()},
          {"created_by_principal", call.created_by_principal()},
          {"display_name", call.display_name()},
          {"end_reason", call.end_reason()},
          {"ended_at_unix_ms",
           call.has_ended_at_unix_ms() ? json(call.ended_at_unix_ms()) : json(nullptr)},
          {"metadata", text_map(call.metadata())},
          {"negotiated_codec", optional_view(call.has_negotiated_codec(), call.negotiated_codec(),
                                             voice_codec_profile_json)},
          {"participant_limit", call.participant_limit()},
          {"participants", list_view(call.participants(), voice_participant_json)},
          {"state", call.state()},
          {"tenant_id", call.tenant_id()},
          {"updated_at_unix_ms", call.updated_at_unix_ms()}};
}

// The keys match those that voice_description_from_json reads, with type() under sdp_type, so a
// description the host got back can be sent again unchanged.
json voice_description_json(const quor::v1::VoiceSessionDescription& description) {
  return {{"revision_id", description.revision_id()},
          {"sdp", description.sdp()},
          {"sdp_type", description.type()},
          {"updated_at_unix_ms", description.updated_at_unix_ms()}};
}

// Uses the same keys that voice_candidate_from_json reads, so candidates round-trip the same way.
json voice_candidate_json(const quor::v1::VoiceIceCandidate& candidate) {
  return {{"candidate", candidate.candidate()},
          {"gathered_at_unix_ms", candidate.gathered_at_unix_ms()},
          {"sdp_mid", candidate.sdp_mid()},
          {"sdp_mline_index", candidate.sdp_mline_index()},
          {"username_fragment", candidate.username_fragment()}};
}

// urls is copied into an array element by element; credential and username are written as the
// reply carries them.
json voice_ice_server_json(const quor::v1::VoiceIceServer& server) {
  json urls = json::array();
  for (const auto& url : server.urls()) urls.push_back(url);
  return {{"credential", server.credential()},
          {"expires_at_unix_ms", server.expires_at_unix_ms()},
          {"relay_id", server.relay_id()},
          {"urls", std::move(urls)},
          {"username", server.username()}};
}

// Local and remote descriptions are null until set, while the candidate and ICE server lists are
// always arrays.
json voice_transport_session_json(const quor::v1::VoiceTransportSessionView& session) {
  return {
      {"call_id", session.call_id()},
      {"created_at_unix_ms", session.created_at_unix_ms()},
      {"expires_at_unix_ms", session.expires_at_unix_ms()},
      {"ice_servers", list_view(session.ice_servers(), voice_ice_server_json)},
      {"last_error_code", session.last_error_code()},
      {"local_candidates", list_view(session.local_candidates(), voice_candidate_json)},
      {"local_description", optional_view(session.has_local_description(),
                                          session.local_description(), voice_description_json)},
      {"metadata", text_map(session.metadata())},
      {"participant_id", session.participant_id()},
      {"remote_candidates", list_view(session.remote_candidates(), voice_candidate_json)},
      {"remote_description", optional_view(session.has_remote_description(),
                                           session.remote_description(), voice_description_json)},
      {"state", session.state()},
      {"tenant_id", session.tenant_id()},
      {"transport", session.transport()},
      {"transport_session_id", session.transport_session_id()},
      {"updated_at_unix_ms", session.updated_at_unix_ms()}};
}

json voice_call_event_json(const quor::v1::CallEvent& event) {
  // adaptation is added after the shared keys and is null when the event carries none.
  json out = event_common_json(event);
  out["adaptation"] =
      optional_view(event.has_adaptation(), event.adaptation(), voice_adaptation_decision_json);
  return out;
}

json voice_transport_event_json(const quor::v1::VoiceTransportEvent& event) {
  json out = event_common_json(event);
  // Transport events add only their transport_session_id to the shared keys.
  out["transport_session_id"] = event.transport_session_id();
  return out;
}

}  // namespace quor::bridge::voice
