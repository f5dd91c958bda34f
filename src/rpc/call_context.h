#pragma once
// What every operation learns about its call besides the request: the client's metadata, the
// connection, the deadline, and a signal that fires when the call is over for it (the client
// went away, the deadline passed, or the runtime is shutting down).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sync/shutdown_token.h"

namespace quor::runtime::rpc {

struct CallContext {
  // Request metadata with lower-case keys, in arrival order per key (header fields, then the
  // trailing fields a client sent).
  std::multimap<std::string, std::string> metadata;
  // "ipv4:127.0.0.1:5555" style peer address.
  std::string peer;
  // PEM of the client certificate when the connection uses mutual TLS, else empty.
  std::string peer_certificate_pem;
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  // Cancelled when the call ends for the server's side: client cancellation, disconnect,
  // deadline or shutdown. Streaming operations race their waits against it.
  sync::ShutdownToken done;

  // The first value of `key` (lower case), if any.
  std::optional<std::string_view> metadata_value(std::string_view key) const {
    const auto it = metadata.find(std::string(key));
    if (it == metadata.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

}  // namespace quor::runtime::rpc
