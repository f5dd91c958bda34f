#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::bridge {

// A session's endpoint as the channel sees it.
struct Endpoint {
  bool plain_http = false;  // the only form the session's channel (no TLS) can connect to
  // For plain_http: the channel target naming exactly the URI's host and port, an address
  // ("ipv4:127.0.0.1:50051", "ipv6:[::1]:50051") or a name to resolve ("dns:///host:50051").
  std::string target;
};

// Reads an endpoint URI: a scheme, "://", an authority (host and optional port) and an optional
// path, or the authority alone with an optional path (its first ":" then starts the port).
// Nullopt when the text is not such a URI; a URI of another scheme, or without one, is valid but
// names nothing the channel can reach.
std::optional<Endpoint> parse_endpoint(std::string_view text);

}  // namespace quor::bridge
