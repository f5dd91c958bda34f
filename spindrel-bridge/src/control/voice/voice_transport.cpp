// The transport session operations: create, get, descriptions, candidates, lease and end.
#include <utility>

#include "control/voice/voice_call.h"
#include "control/voice/voice_operations.h"
#include "quor/v1/voice.pb.h"

namespace quor::bridge::voice {
namespace {

namespace v1 = quor::v1;

// The count of accepted side values handed to checked_enum for description and candidate requests;
// an absent side goes out as 0.
constexpr std::uint32_t kSideValues = 3;

// Each descriptor pairs an envelope label, the Voice service method path and an operation name;
// the path must match the Reply type that session_call is given along with it.
constexpr VoiceMethod kCreateSession{"sdk-voice-create-transport-session",
                                     "/quor.v1.Voice/CreateTransportSession",
                                     "create_voice_transport_session"};
constexpr VoiceMethod kGetSession{"sdk-voice-get-transport-session",
                                  "/quor.v1.Voice/GetTransportSession",
                                  "get_voice_transport_session"};
constexpr VoiceMethod kSetDescription{"sdk-voice-set-transport-description",
                                      "/quor.v1.Voice/SetTransportDescription",
                                      "set_voice_transport_description"};
constexpr VoiceMethod kAddCandidate{"sdk-voice-add-transport-candidate",
                                    "/quor.v1.Voice/AddTransportCandidate",
                                    "add_voice_transport_candidate"};
constexpr VoiceMethod kRefreshLease{"sdk-voice-refresh-transport-lease",
                                    "/quor.v1.Voice/RefreshTransportLease",
                                    "refresh_voice_transport_lease"};
constexpr VoiceMethod kEndSession{"sdk-voice-end-transport-session",
                                  "/quor.v1.Voice/EndTransportSession",
                                  "end_voice_transport_session"};

// A description as the host gave it, absent members empty or zero, nothing trimmed.
v1::VoiceSessionDescription voice_description_from_json(const records::Record& json) {
  v1::VoiceSessionDescription description;
  // sdp_type is passed on as a number without a range check, so the server receives whatever
  // integer the host sent; a missing one becomes 0.
  description.set_type(static_cast<std::int32_t>(json.signed_int("sdp_type").value_or(0)));
  description.set_sdp(json.text("sdp").value_or(""));
  description.set_updated_at_unix_ms(json.signed_int("updated_at_unix_ms").value_or(0));
  description.set_revision_id(json.text("revision_id").value_or(""));
  return description;
}

// Same defaulting as the description: each missing key becomes an empty string or 0, and
// sdp_mline_index is narrowed to int32 the way sdp_type is.
v1::VoiceIceCandidate voice_candidate_from_json(const records::Record& json) {
  v1::VoiceIceCandidate candidate;
  candidate.set_candidate(json.text("candidate").value_or(""));
  candidate.set_sdp_mid(json.text("sdp_mid").value_or(""));
  candidate.set_sdp_mline_index(
      static_cast<std::int32_t>(json.signed_int("sdp_mline_index").value_or(0)));
  candidate.set_username_fragment(json.text("username_fragment").value_or(""));
  candidate.set_gathered_at_unix_ms(json.signed_int("gathered_at_unix_ms").value_or(0));
  return candidate;
}

// Runs one transport method whose reply must carry the session view.
template <class Reply, class Request>
OperationResult session_call(const BridgeSession& session, const VoiceMethod& method,
                             const std::string& tenant_id, Request request) {
  // gated_sdk_call sends the request for tenant_id and hands the typed reply to session_answer
  // together with the same method; the lambda captures method by reference, and every caller
  // passes one of the namespace-scope constants above.
  return gated_sdk_call<Reply>(
      session, method, tenant_id, std::move(request),
      [&method](const Reply& reply) { return session_answer(method, reply); });
}

// The order fixes the indexes the operations read: ids.value()[0] is tenant_id, [1] is call_id and
// [2] is transport_session_id.
const std::initializer_list<std::string_view> kSessionIds = {"tenant_id", "call_id",
                                                             "transport_session_id"};

}  // namespace

OperationResult create_transport_session(const records::Record& request,
                                         const BridgeSession& session) {
  // Here the third required id is participant_id, unlike the other transport operations; the
  // transport session id is optional below.
  auto ids = required_texts(request, {"tenant_id", "call_id", "participant_id"});
  if (!ids.ok()) return failed(ids);
  // checked_enum rejects a value outside kTransportValues; a missing transport yields an empty
  // optional, which is sent as 0.
  auto transport = checked_enum(request, "transport", kTransportValues);
  if (!transport.ok()) return failed(transport);
  v1::CreateTransportSessionRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_participant_id(ids.value()[2]);
  // A missing transport_session_id goes out as empty text.
  message.set_transport_session_id(optional_trimmed(request, "transport_session_id").value_or(""));
  message.set_transport(transport.value().value_or(0));
  // Set only when the host sent a local_description record, so has_local_description stays false
  // otherwise.
  if (const auto* description = request.record("local_description")) {
    *message.mutable_local_description() = voice_description_from_json(*description);
  }
  // A missing requested_ttl_seconds is sent as 0.
  message.set_requested_ttl_seconds(request.signed_int("requested_ttl_seconds").value_or(0));
  // An absent metadata map copies nothing; keys cannot repeat because the source is a std::map.
  for (auto& [key, value] :
       request.text_map("metadata").value_or(std::map<std::string, std::string>())) {
    (*message.mutable_metadata())[key] = value;
  }
  // tenant_id goes to session_call rather than into the message.
  return session_call<v1::CreateTransportSessionResponse>(session, kCreateSession, ids.value()[0],
                                                          std::move(message));
}

OperationResult get_transport_session(const records::Record& request,
                                      const BridgeSession& session) {
  // Only the three ids are read here; any other key in the record is not used.
  auto ids = required_texts(request, kSessionIds);
  if (!ids.ok()) return failed(ids);
  v1::GetTransportSessionRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_transport_session_id(ids.value()[2]);
  return session_call<v1::GetTransportSessionResponse>(session, kGetSession, ids.value()[0],
                                                       std::move(message));
}

OperationResult set_transport_description(const records::Record& request,
                                          const BridgeSession& session) {
  auto ids = required_texts(request, kSessionIds);
  if (!ids.ok()) return failed(ids);
  // The ids and then side are checked before the description, so a request that fails several
  // checks reports the first one in this order.
  auto side = checked_enum(request, "side", kSideValues);
  if (!side.ok()) return failed(side);
  v1::SetTransportDescriptionRequest message;
  *message.mutable_description() = voice_description_from_json(*request.record("description"));
  // An empty sdp is refused before any call is sent, including one from a description record that
  // has no sdp key.
  if (message.description().sdp().empty()) {
    return OperationResult::failure("description.sdp is required and must not be empty");
  }
  message.set_call_id(ids.value()[1]);
  message.set_transport_session_id(ids.value()[2]);
  message.set_side(side.value().value_or(0));
  return session_call<v1::SetTransportDescriptionResponse>(session, kSetDescription, ids.value()[0],
                                                           std::move(message));
}

// Takes the same ids and side check as set_transport_description, then copies the candidate record
// with the defaults of voice_candidate_from_json.
OperationResult add_transport_candidate(const records::Record& request,
                                        const BridgeSession& session) {
  auto ids = required_texts(request, kSessionIds);
  if (!ids.ok()) return failed(ids);
  auto side = checked_enum(request, "side", kSideValues);
  if (!side.ok()) return failed(side);
  v1::AddTransportCandidateRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_transport_session_id(ids.value()[2]);
  message.set_side(side.value().value_or(0));
  *message.mutable_candidate() = voice_candidate_from_json(*request.record("candidate"));
  return session_call<v1::AddTransportCandidateResponse>(session, kAddCandidate, ids.value()[0],
                                                         std::move(message));
}

OperationResult refresh_transport_lease(const records::Record& request,
                                        const BridgeSession& session) {
  // Reads the same three ids as get_transport_session, plus only the ttl.
  auto ids = required_texts(request, kSessionIds);
  if (!ids.ok()) return failed(ids);
  v1::RefreshTransportLeaseRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_transport_session_id(ids.value()[2]);
  // A missing requested_ttl_seconds goes out as 0, as in create_transport_session.
  message.set_requested_ttl_seconds(request.signed_int("requested_ttl_seconds").value_or(0));
  return session_call<v1::RefreshTransportLeaseResponse>(session, kRefreshLease, ids.value()[0],
                                                         std::move(message));
}

OperationResult end_transport_session(const records::Record& request,
                                      const BridgeSession& session) {
  auto ids = required_texts(request, kSessionIds);
  if (!ids.ok()) return failed(ids);
  v1::EndTransportSessionRequest message;
  message.set_call_id(ids.value()[1]);
  message.set_transport_session_id(ids.value()[2]);
  // reason is trimmed and is empty when missing; failed defaults to false, so a bare end request
  // sends failed as false.
  message.set_reason(optional_trimmed(request, "reason").value_or(""));
  message.set_failed(request.boolean("failed").value_or(false));
  return session_call<v1::EndTransportSessionResponse>(session, kEndSession, ids.value()[0],
                                                       std::move(message));
}

}  // namespace quor::bridge::voice
