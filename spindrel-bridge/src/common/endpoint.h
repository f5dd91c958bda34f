#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::bridge {

// A session's endpoint as the channel sees it.
struct Endpoint {
  bool plain_http = false;  // the only form the session's channel (no TLS) can connect to
  std::string target;       // host:port for the channel, set for plain_http
};

// Reads an endpoint URI: a scheme, "://", an authority (host and optional port) and an optional
// path, or the authority alone. Nullopt when the text is not such a URI; a URI of another scheme,
// or without one, is valid but names nothing the channel can reach.
std::optional<Endpoint> parse_endpoint(std::string_view text);

}  // namespace quor::bridge
