#pragma once
// The voice service's records. Calls: every tenant's calls with their participants and a bounded
// history of their events, and the channel that announces call events to watchers. Calls are
// signalling state only (no media passes through the runtime); the sweeper removes an ended call
// once the call retention has passed since its end. Transport sessions: one participant's media
// transport in one call (descriptions, ICE candidates, the relay entry and a lease), with their
// own bounded event history and channel; the sweeper removes them a while after they end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor/v1/voice.pb.h"
#include "runtime/sync/sharded_map.h"

namespace quor::runtime {

namespace sync {
template <typename T>
class Broadcast;
}  // namespace sync

namespace voice {

// VoiceCallState. 4 and 6 are never assigned; ended is final.
inline constexpr std::int32_t kCallCreated = 1;
inline constexpr std::int32_t kCallActive = 2;
inline constexpr std::int32_t kCallDegraded = 3;
inline constexpr std::int32_t kCallEnded = 5;

// VoiceCallEndReason; any other non-zero reason an EndCall names is stored as given.
inline constexpr std::int32_t kEndAllParticipantsLeft = 1;
inline constexpr std::int32_t kEndRequested = 5;

// CallEventType.
inline constexpr std::int32_t kEventCallCreated = 1;
inline constexpr std::int32_t kEventParticipantJoined = 2;
inline constexpr std::int32_t kEventParticipantLeft = 3;
inline constexpr std::int32_t kEventMediaPathUpdated = 4;
inline constexpr std::int32_t kEventMetricsReported = 5;
inline constexpr std::int32_t kEventQualityChanged = 6;
inline constexpr std::int32_t kEventCallEnded = 7;

// VoiceTransportKind values are stored, never interpreted; a participant that joins without one
// gets this.
inline constexpr std::int32_t kTransportParticipantDefault = 1;

struct VoiceCall {
  std::string tenant_id;
  std::string call_id;
  // As the creating request sent it, not trimmed.
  std::string display_name;
  // The creator's trimmed principal: the call's owner.
  std::string created_by_principal;
  google::protobuf::Map<std::string, std::string> metadata;
  std::optional<v1::VoiceCodecProfile> negotiated_codec;
  // Every participant that ever joined, by participant id; a participant is active while its
  // left_at_unix_ms is absent.
  std::map<std::string, v1::CallParticipant> participants;
  // The newest events, oldest first, with consecutive sequences.
  std::deque<v1::CallEvent> event_history;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::optional<std::int64_t> ended_at_unix_ms;
  // Sequence of the last published event; 0 before the first.
  std::uint64_t event_sequence = 0;
  std::int32_t state = kCallCreated;
  std::int32_t end_reason = 0;
  // Most participants active at once, fixed at creation.
  std::int32_t participant_limit = 0;
};

// How far a call-event watcher may fall behind (over all calls) before it is cut off.
inline constexpr std::size_t kCallEventCapacity = 8192;

// VoiceTransportState. 4 is never assigned; closed and failed are terminal and final.
inline constexpr std::int32_t kTransportNew = 1;
inline constexpr std::int32_t kTransportNegotiating = 2;
inline constexpr std::int32_t kTransportNegotiated = 3;
inline constexpr std::int32_t kTransportClosed = 5;
inline constexpr std::int32_t kTransportFailed = 6;

// VoiceTransportEventType.
inline constexpr std::int32_t kTransportEventSessionCreated = 1;
inline constexpr std::int32_t kTransportEventDescriptionSet = 2;
inline constexpr std::int32_t kTransportEventCandidateAdded = 3;
inline constexpr std::int32_t kTransportEventLeaseRefreshed = 4;
inline constexpr std::int32_t kTransportEventStateChanged = 5;
inline constexpr std::int32_t kTransportEventEnded = 6;

// VoiceTransportSide: which half of a session a description or candidate is for.
inline constexpr std::int32_t kSideLocal = 1;
inline constexpr std::int32_t kSideRemote = 2;

// The transport kind of a session created without one, from a participant without one.
inline constexpr std::int32_t kTransportSessionDefault = 2;

struct TransportSession {
  // A copy of the call's tenant.
  std::string tenant_id;
  std::string transport_session_id;
  std::string call_id;
  // The participant of the call that owns the session.
  std::string participant_id;
  std::int32_t transport = 0;
  std::int32_t state = kTransportNew;
  // The owner's own description and the peer's.
  std::optional<v1::VoiceSessionDescription> local_description;
  std::optional<v1::VoiceSessionDescription> remote_description;
  // In the order added, each bounded by the candidate limit.
  std::vector<v1::VoiceIceCandidate> local_candidates;
  std::vector<v1::VoiceIceCandidate> remote_candidates;
  // Exactly one entry, replaced when the lease is refreshed.
  std::vector<v1::VoiceIceServer> ice_servers;
  std::string last_error_code;
  google::protobuf::Map<std::string, std::string> metadata;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  std::int64_t expires_at_unix_ms = 0;
  // 0 until the session ends.
  std::int64_t ended_at_unix_ms = 0;
  // Sequence of the last published event; 0 before the first.
  std::uint64_t event_sequence = 0;
  // The newest events, oldest first, with consecutive sequences.
  std::deque<v1::VoiceTransportEvent> event_history;
};

// How far a transport-event watcher may fall behind (over all sessions) before it is cut off.
inline constexpr std::size_t kTransportEventCapacity = 8192;

struct VoiceState {
  VoiceState();
  ~VoiceState();

  // Under tenant_scoped_key(tenant, call id), so equal call ids of two tenants never meet.
  sync::ShardedMap<std::string, VoiceCall> calls;
  std::shared_ptr<sync::Broadcast<v1::CallEvent>> call_events;
  // Under tenant_scoped_key(tenant, transport session id). A thread may hold a call entry while
  // it takes transport entries, never the reverse.
  sync::ShardedMap<std::string, TransportSession> transports;
  std::shared_ptr<sync::Broadcast<v1::VoiceTransportEvent>> transport_events;
};

}  // namespace voice
}  // namespace quor::runtime
