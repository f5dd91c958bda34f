#pragma once

#include <nlohmann/json.hpp>

#include "quor/v1/voice.pb.h"

// The JSON views of voice replies and events: every key always written, absent sub-messages and
// absent optional integers as null, enumerations as their numbers, non-finite doubles as null.
namespace quor::bridge::voice {

nlohmann::json voice_call_json(const quor::v1::VoiceCallView& call);
nlohmann::json voice_participant_json(const quor::v1::CallParticipant& participant);
nlohmann::json voice_codec_profile_json(const quor::v1::VoiceCodecProfile& profile);
nlohmann::json voice_adaptation_decision_json(const quor::v1::VoiceAdaptationDecision& decision);

nlohmann::json voice_transport_session_json(const quor::v1::VoiceTransportSessionView& session);
nlohmann::json voice_description_json(const quor::v1::VoiceSessionDescription& description);
nlohmann::json voice_candidate_json(const quor::v1::VoiceIceCandidate& candidate);
nlohmann::json voice_ice_server_json(const quor::v1::VoiceIceServer& server);

nlohmann::json voice_call_event_json(const quor::v1::CallEvent& event);
nlohmann::json voice_transport_event_json(const quor::v1::VoiceTransportEvent& event);

}  // namespace quor::bridge::voice
