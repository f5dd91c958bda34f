#pragma once
// Session-key negotiation: the initiator sends an ephemeral X25519 public key, the runtime
// answers with its own and keeps the derived key under a fresh id; either participant can read
// the record's public parts back. The key itself never leaves the runtime through these methods.

#include <asio.hpp>
#include <string_view>

#include "quor/v1/identity.pb.h"
#include "runtime/security/payload_crypto.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

// Mixed into every derivation: key = SHA-256(X25519 shared secret || label). Every side that
// derives session keys uses the same 19 bytes.
inline constexpr std::string_view kSessionKeyLabel = "quor-session-key-v1";
static_assert(kSessionKeyLabel.size() == 19);

// Shortest lifetime of a session key, in seconds.
inline constexpr std::int64_t kMinSessionKeyTtlSeconds = 60;

struct IdentityState;

// The 32 key bytes of the live session key `key_id` names (its text after the last "/").
security::Checked<std::string> lookup_session_key(const IdentityState& state, std::int64_t now,
                                                 std::string_view key_id);

// Session keys of this runtime as payload sealing looks them up, at the context clock's time.
security::SessionKeyLookup session_key_lookup(const RuntimeContext& ctx);

asio::awaitable<Outcome<v1::NegotiateSessionKeyResponse>> handle_negotiate_session_key(
    const RuntimeContext& ctx, v1::NegotiateSessionKeyRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::GetSessionKeyResponse>> handle_get_session_key(
    const RuntimeContext& ctx, v1::GetSessionKeyRequest request, OperationContext& call);

}  // namespace quor::runtime::identity
