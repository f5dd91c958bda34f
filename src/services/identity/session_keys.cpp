#include "services/identity/session_keys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "runtime/helpers.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"

namespace quor::runtime::identity {

namespace {

v1::Error failure(std::string_view code, std::string_view message) {
  return error_new(code, message, false);
}

// A fresh ephemeral X25519 secret of the runtime, used for this one derivation and wiped:
// fills `runtime_public` and returns SHA-256(X25519(secret, initiator_public) || label).
std::string derive_session_key(std::string_view initiator_public, std::string& runtime_public) {
  std::optional<std::string> secret = security::random_bytes(32);
  if (!secret) throw std::runtime_error("could not retrieve random bytes for session key");
  runtime_public = security::x25519_public_key(*secret);
  std::optional<std::string> shared = security::x25519(*secret, initiator_public);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!shared) throw std::runtime_error("x25519 refused a 32-byte key pair");
  shared->append(kSessionKeyLabel);
  const auto key = security::sha256(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

asio::awaitable<rpc::Outcome<v1::NegotiateSessionKeyResponse>> handle_negotiate_session_key(
    const RuntimeContext& ctx, v1::NegotiateSessionKeyRequest request, rpc::CallContext&) {
  v1::NegotiateSessionKeyResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope_of(request), "completed");
  if (request.initiator_node_id().empty() || request.peer_node_id().empty()) {
    *reply.mutable_error() = failure("QUOR_INVALID_SESSION_PARTICIPANTS",
                                     "initiator_node_id and peer_node_id are required");
    co_return reply;
  }
  if (request.ephemeral_public().empty()) {
    *reply.mutable_error() =
        failure("QUOR_INVALID_EPHEMERAL_PUBLIC_KEY", "ephemeral_public is required");
    co_return reply;
  }
  SessionKey record;
  record.session_key_id = new_prefixed_id("session_key");
  const std::int64_t now = ctx.clock->now_unix_ms();
  if (request.kex_algorithm().empty()) {
    record.kex_algorithm = "X25519";
  } else if (ascii_lower(request.kex_algorithm()) == "x25519") {
    record.kex_algorithm = request.kex_algorithm();
  } else {
    *reply.mutable_error() = failure("QUOR_KEX_UNSUPPORTED", "unsupported key exchange algorithm");
    co_return reply;
  }
  if (request.ephemeral_public().size() != 32) {
    *reply.mutable_error() = failure("QUOR_KEX_FAILED", "invalid_x25519_public_key_length");
    co_return reply;
  }

  record.key_material =
      derive_session_key(request.ephemeral_public(), record.runtime_ephemeral_public);
  const std::int64_t ttl = std::max<std::int64_t>(request.ttl_seconds(), kMinSessionKeyTtlSeconds);
  record.expires_at_unix_ms = now + ttl * 1000;
  record.initiator_node_id = request.initiator_node_id();
  record.peer_node_id = request.peer_node_id();
  record.initiator_ephemeral_public = request.ephemeral_public();

  reply.set_session_key_id(record.session_key_id);
  reply.set_responder_ephemeral_public(record.runtime_ephemeral_public);
  reply.set_kex_algorithm(record.kex_algorithm);
  reply.set_expires_at_unix_ms(record.expires_at_unix_ms);
  std::string id = record.session_key_id;
  ctx.state->session_keys.insert_or_assign(std::move(id), std::move(record));
  co_return reply;
}

asio::awaitable<rpc::Outcome<v1::GetSessionKeyResponse>> handle_get_session_key(
    const RuntimeContext& ctx, v1::GetSessionKeyRequest request, rpc::CallContext&) {
  v1::GetSessionKeyResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope_of(request), "completed");
  const std::string& requester = request.requester_node_id();
  // Copies only the public parts, so the key material stays in the registry.
  const bool found = ctx.state->session_keys.with_entry_read(
      request.session_key_id(), [&](const SessionKey* record) {
        if (record == nullptr) return false;
        if (requester == record->initiator_node_id) {
          reply.set_counterpart_node_id(record->peer_node_id);
          reply.set_counterpart_ephemeral_public(record->runtime_ephemeral_public);
        } else if (requester == record->peer_node_id) {
          reply.set_counterpart_node_id(record->initiator_node_id);
          reply.set_counterpart_ephemeral_public(record->initiator_ephemeral_public);
        } else {
          *reply.mutable_error() =
              failure("QUOR_FORBIDDEN", "requester is not a session participant");
          return true;
        }
        reply.set_session_key_id(record->session_key_id);
        reply.set_kex_algorithm(record->kex_algorithm);
        reply.set_expires_at_unix_ms(record->expires_at_unix_ms);
        return true;
      });
  if (!found)
    *reply.mutable_error() = failure("QUOR_SESSION_KEY_NOT_FOUND", "session key not found");
  co_return reply;
}

}  // namespace quor::runtime::identity
