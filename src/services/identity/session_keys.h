#pragma once
// Session-key negotiation: the initiator sends an ephemeral X25519 public key, the runtime
// answers with its own and keeps the derived key under a fresh id; either participant can read
// the record's public parts back. The key itself never leaves the runtime through these methods.

#include <asio.hpp>
#include <string_view>

#include "quor/v1/identity.pb.h"
#include "rpc/call_context.h"
#include "rpc/handler.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

// Mixed into every derivation: key = SHA-256(X25519 shared secret || label). Every side that
// derives session keys uses the same 19 bytes.
inline constexpr std::string_view kSessionKeyLabel = "quor-session-key-v1";
static_assert(kSessionKeyLabel.size() == 19);

// Shortest lifetime of a session key, in seconds.
inline constexpr std::int64_t kMinSessionKeyTtlSeconds = 60;

asio::awaitable<rpc::Outcome<v1::NegotiateSessionKeyResponse>> handle_negotiate_session_key(
    const RuntimeContext& ctx, v1::NegotiateSessionKeyRequest request, rpc::CallContext& call);
asio::awaitable<rpc::Outcome<v1::GetSessionKeyResponse>> handle_get_session_key(
    const RuntimeContext& ctx, v1::GetSessionKeyRequest request, rpc::CallContext& call);

}  // namespace quor::runtime::identity
