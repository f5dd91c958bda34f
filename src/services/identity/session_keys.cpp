/*
 * Runs a one-sided X25519 exchange. The negotiate handler checks the participants, the algorithm
 * and the 32-byte initiator key, derives the session key from a fresh runtime secret, and stores a
 * SessionKey record under a new id in the identity state's session_keys map. The get handler reads
 * that record back for either participant, giving each one the other side's node id and ephemeral
 * public key. Key material is returned only by lookup_session_key, after expiry and length checks,
 * and session_key_lookup wraps it as the callback used by payload sealing.
 */
#include "services/identity/session_keys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

namespace {

// A fresh ephemeral X25519 secret of the runtime, used for this one derivation and wiped:
// fills `runtime_public` and returns SHA-256(X25519(secret, initiator_public) || label).
std::string derive_session_key(std::string_view initiator_public, std::string& runtime_public) {
  std::optional<std::string> secret = security::random_bytes(32);
  // A failure here throws out of the handler coroutine instead of filling the reply's error.
  if (!secret) throw std::runtime_error("could not retrieve random bytes for session key");
  runtime_public = security::x25519_public_key(*secret);
  std::optional<std::string> shared = security::x25519(*secret, initiator_public);
  // The secret is wiped before the x25519 result is checked, so it is cleared on the throwing path
  // too.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!shared) throw std::runtime_error("x25519 refused a 32-byte key pair");
  shared->append(kSessionKeyLabel);
  const auto key = security::sha256(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

security::Checked<std::string> refused(std::string_view code, std::string_view message) {
  return {{}, security::refuse(code, message)};
}

}  // namespace

asio::awaitable<Outcome<v1::NegotiateSessionKeyResponse>> handle_negotiate_session_key(
    const RuntimeContext& ctx, v1::NegotiateSessionKeyRequest request, OperationContext& call) {
  v1::NegotiateSessionKeyResponse reply;
  open_call(ctx, request, call, reply, Gate::none);
  // The checks run in this order, so a request missing several fields reports the first one that
  // fails: participants, ephemeral key, algorithm, then key length.
  if (request.initiator_node_id().empty() || request.peer_node_id().empty()) {
    *reply.mutable_error() = error_new("QUOR_INVALID_SESSION_PARTICIPANTS",
                                       "initiator_node_id and peer_node_id are required", false);
    co_return reply;
  }
  if (request.ephemeral_public().empty()) {
    *reply.mutable_error() =
        error_new("QUOR_INVALID_EPHEMERAL_PUBLIC_KEY", "ephemeral_public is required", false);
    co_return reply;
  }
  SessionKey record;
  record.session_key_id = new_prefixed_id("session_key");
  const std::int64_t now = ctx.clock->now_unix_ms();
  if (request.kex_algorithm().empty()) {
    record.kex_algorithm = "X25519";
  } else if (ascii_lower(request.kex_algorithm()) == "x25519") {
    // Any ASCII case of "x25519" is accepted and stored with the request's own spelling, so
    // "x25519" stays lower case.
    record.kex_algorithm = request.kex_algorithm();
  } else {
    *reply.mutable_error() =
        error_new("QUOR_KEX_UNSUPPORTED", "unsupported key exchange algorithm", false);
    co_return reply;
  }
  if (request.ephemeral_public().size() != 32) {
    *reply.mutable_error() =
        error_new("QUOR_KEX_FAILED", "invalid_x25519_public_key_length", false);
    co_return reply;
  }

  record.key_material =
      derive_session_key(request.ephemeral_public(), record.runtime_ephemeral_public);
  // Requested lifetimes below the minimum are raised to it. A ttl_seconds of 0 or 30 gives 60 s,
  // so expiry is now + 60000 ms; 600 gives now + 600000 ms.
  const std::int64_t ttl = std::max<std::int64_t>(request.ttl_seconds(), kMinSessionKeyTtlSeconds);
  record.expires_at_unix_ms = now + ttl * 1000;
  record.initiator_node_id = request.initiator_node_id();
  record.peer_node_id = request.peer_node_id();
  record.initiator_ephemeral_public = request.ephemeral_public();

  reply.set_session_key_id(record.session_key_id);
  reply.set_responder_ephemeral_public(record.runtime_ephemeral_public);
  reply.set_kex_algorithm(record.kex_algorithm);
  reply.set_expires_at_unix_ms(record.expires_at_unix_ms);
  // The id is copied first because the record is moved into the map on the next line.
  std::string id = record.session_key_id;
  ctx.state->identity->session_keys.insert_or_assign(std::move(id), std::move(record));
  co_return reply;
}

asio::awaitable<Outcome<v1::GetSessionKeyResponse>> handle_get_session_key(
    const RuntimeContext& ctx, v1::GetSessionKeyRequest request, OperationContext& call) {
  v1::GetSessionKeyResponse reply;
  open_call(ctx, request, call, reply, Gate::none);
  const std::string& requester = request.requester_node_id();
  // Copies only the public parts, so the key material stays in the registry.
  const bool found = ctx.state->identity->session_keys.with_entry_read(
      request.session_key_id(), [&](const SessionKey* record) {
        if (record == nullptr) return false;
        // The initiator receives the runtime's ephemeral public key, the half it needs to compute
        // the same shared secret; the peer receives the initiator's.
        if (requester == record->initiator_node_id) {
          reply.set_counterpart_node_id(record->peer_node_id);
          reply.set_counterpart_ephemeral_public(record->runtime_ephemeral_public);
        } else if (requester == record->peer_node_id) {
          reply.set_counterpart_node_id(record->initiator_node_id);
          reply.set_counterpart_ephemeral_public(record->initiator_ephemeral_public);
        } else {
          *reply.mutable_error() = error_forbidden("requester is not a session participant");
          // Returning true marks the record as found, so the forbidden error is not replaced by
          // not-found.
          return true;
        }
        reply.set_session_key_id(record->session_key_id);
        reply.set_kex_algorithm(record->kex_algorithm);
        reply.set_expires_at_unix_ms(record->expires_at_unix_ms);
        return true;
      });
  if (!found)
    *reply.mutable_error() =
        error_new("QUOR_SESSION_KEY_NOT_FOUND", "session key not found", false);
  co_return reply;
}

security::Checked<std::string> lookup_session_key(const IdentityState& state, std::int64_t now,
                                                 std::string_view key_id) {
  enum class Found { kMissing, kExpired, kInvalid, kOk };
  std::string key;
  const Found found = state.session_keys.with_entry_read(
      std::string(security::normalize_key_id(key_id)), [&](const SessionKey* record) {
        if (record == nullptr) return Found::kMissing;
        // Expiry is inclusive: at exactly expires_at_unix_ms the key is already refused.
        if (now >= record->expires_at_unix_ms) return Found::kExpired;
        if (record->key_material.size() != security::kAeadKeyBytes) return Found::kInvalid;
        // The bytes are copied inside the callback because the record pointer is only used there.
        key = record->key_material;
        return Found::kOk;
      });
  switch (found) {
    case Found::kMissing:
      return refused("QUOR_SESSION_KEY_NOT_FOUND", "session key not found");
    case Found::kExpired:
      return refused("QUOR_SESSION_KEY_EXPIRED", "session key expired");
    case Found::kInvalid:
      return refused("QUOR_SESSION_KEY_INVALID", "session key material is invalid");
    case Found::kOk:
      break;
  }
  // Only this path returns key bytes; every refusal carries an empty string.
  return {std::move(key), nullptr};
}


security::SessionKeyLookup session_key_lookup(const RuntimeContext& ctx) {
  // ctx is captured by copy and the clock is read on every call, so each lookup judges expiry at
  // its own time.
  return [ctx](std::string_view key_id) {
    return lookup_session_key(*ctx.state->identity, ctx.clock->now_unix_ms(), key_id);
  };
}

}  // namespace quor::runtime::identity
