#pragma once
// What a member runtime knows of its hub: the client's settings fixed at start-up, the live
// connection a joined session publishes, and the envelope of every request sent to the hub.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "services/hub_link/hub_calls.h"
#include "state/runtime_config.h"

namespace quor::runtime::hub_link {

// Shared read-only by the hub client, its sessions and their invocation watches.
struct HubClientSettings {
  std::string hub_endpoint;
  std::string tenant_id;
  // This runtime's id in the federation: made at start-up, not the state's runtime id.
  std::string runtime_id;
  std::string runtime_label;
  // Never logged.
  std::string join_token;
};

// Nothing when no hub address is configured.
std::optional<HubClientSettings> hub_client_settings(const std::optional<HubSettings>& hub);

// Published while a session is joined, for the invocation path to reach the hub.
struct HubConnection {
  std::string hub_endpoint;
  std::string tenant_id;
  std::string runtime_id;
  std::string runtime_label;
  std::string federation_id;
  // The session's channel; further calls to the hub go over it.
  HubChannel channel;
};

// How long one request to the hub may take: the configured time-out, at least 10 s.
std::chrono::milliseconds hub_request_timeout(const RuntimeConfig& config);

// The envelope of a request to the hub; `label` names the operation ("join", "heartbeat",
// "leave", "watch", "report"). Each call draws new request and trace ids.
v1::Envelope hub_request_envelope(const HubClientSettings& settings, std::string_view label);

}  // namespace quor::runtime::hub_link
