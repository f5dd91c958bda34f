/*
 * Builds a node's agent card from its registration request, with each "a2a." label overriding a
 * default drawn from the request.
 */
#include "services/control_plane/agent_card.h"

namespace quor::runtime::control_plane {

std::optional<v1::A2aAgentCard> derive_agent_card(const v1::RegisterNodeRequest& request) {
  const auto& labels = request.labels();
  // Returns a pointer into the labels map, or null when the key is absent.
  auto label = [&labels](const char* key) -> const std::string* {
    const auto it = labels.find(key);
    return it == labels.end() ? nullptr : &it->second;
  };
  // A flag is on unless its label is present with any value other than exactly "true".
  auto flag = [&label](const char* key) {
    const std::string* value = label(key);
    return value == nullptr || *value == "true";
  };

  // Only the exact value "false" disables the card; "False" or "0" leave it enabled.
  if (const std::string* enabled = label("a2a.enabled"); enabled && *enabled == "false") {
    return std::nullopt;
  }
  const std::string& node_id = request.node_id();
  v1::A2aAgentCard card;
  if (const std::string* v = label("a2a.name")) {
    card.set_name(*v);
  } else {
    // An empty display name falls back to the node id.
    card.set_name(request.display_name().empty() ? node_id : request.display_name());
  }
  if (const std::string* v = label("a2a.description")) {
    card.set_description(*v);
  } else {
    card.set_description("A2A agent hosted on node " + node_id);
  }
  if (const std::string* v = label("a2a.url")) {
    card.set_url(*v);
  } else {
    // For node "n1" the URL is kAgentsBaseUrl followed by "n1".
    card.set_url(std::string(kAgentsBaseUrl) + node_id);
  }
  if (const std::string* v = label("a2a.provider")) {
    card.set_provider(*v);
  } else {
    // Falls back to "unknown" when the request has no owner id.
    card.set_provider(request.owner_id().empty() ? "unknown" : request.owner_id());
  }
  const std::string* version = label("a2a.version");
  card.set_version(version ? *version : "1.0");
  card.set_supports_streaming(flag("a2a.supports_streaming"));
  card.set_supports_push_notifications(flag("a2a.supports_push_notifications"));
  (*card.mutable_authentication())["scheme"] = "bearer";
  return card;
}

}  // namespace quor::runtime::control_plane
