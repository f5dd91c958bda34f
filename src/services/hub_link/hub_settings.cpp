/*
 * Derives the hub client's settings from the configured hub, and builds each request's envelope
 * and time-out from them. The federation runtime id is drawn once per hub_client_settings call, so
 * every envelope built from the same settings carries the same principal.
 */
#include "services/hub_link/hub_settings.h"

#include <algorithm>
#include <cstdint>

#include "runtime/ids.h"

namespace quor::runtime::hub_link {

std::optional<HubClientSettings> hub_client_settings(const std::optional<HubSettings>& hub) {
  if (!hub) return std::nullopt;
  // A new id is drawn on each call, so two calls yield two different runtime ids.
  return HubClientSettings{hub->hub_endpoint, hub->tenant_id, new_hyphenated_id("runtime"),
                           hub->runtime_label, hub->join_token};
}

v1::Envelope hub_request_envelope(const HubClientSettings& settings, std::string_view label) {
  v1::Envelope envelope;
  envelope.set_request_id(new_hyphenated_id(std::string(label) + "-req"));
  envelope.set_tenant_id(settings.tenant_id);
  envelope.set_principal_id("federation-client:" + settings.runtime_id);
  envelope.set_trace_id(new_hyphenated_id("trace"));
  return envelope;
}

// A configured 3 gives 10 s and 30 gives 30 s; the maximum is taken before converting to seconds.
std::chrono::milliseconds hub_request_timeout(const RuntimeConfig& config) {
  return std::chrono::seconds(
      std::max<std::uint64_t>(config.federation_hub_request_timeout_seconds, 10));
}

}  // namespace quor::runtime::hub_link
