#pragma once
// The agent card a node gets at registration, derived from its "a2a." labels.

#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/control.pb.h"

namespace quor::runtime::control_plane {

// Base of the default agent URL; the node id follows it. The host is this deployment's agents
// endpoint; the path is fixed.
inline constexpr std::string_view kAgentsBaseUrl = "https://agents.quor.local/v1/a2a/agents/";

// Nothing when "a2a.enabled" is exactly "false"; otherwise the card, label values taken as they
// stand and defaults filled from the registration.
std::optional<v1::A2aAgentCard> derive_agent_card(const v1::RegisterNodeRequest& request);

}  // namespace quor::runtime::control_plane
