/*
 * Tests session key negotiation and lookup. The negotiate handler takes the initiator's X25519
 * ephemeral public key, answers with its own ephemeral public key, and stores a session holding
 * both ephemerals and a key derived from the shared secret. The tests recompute that key on the
 * initiator side with derive(), check how the lifetime follows the requested TTL, pin the order of
 * refusals, and read a stored session back as each participant.
 */
#include "services/identity/session_keys.h"

#include <gtest/gtest.h>

#include "identity/identity_fixture.h"
#include "runtime/security/crypto.h"
#include "services/identity/identity_state.h"

namespace quor::testing {
namespace {

namespace identity = runtime::identity;
namespace security = runtime::security;

// By default kex_algorithm is empty and ttl is 0, which the handler treats as X25519 and a
// 60-second lifetime.
v1::NegotiateSessionKeyRequest negotiate(const std::string& initiator, const std::string& peer,
                                         const std::string& ephemeral, const std::string& kex = "",
                                         int ttl = 0) {
  v1::NegotiateSessionKeyRequest request;
  request.set_initiator_node_id(initiator);
  request.set_peer_node_id(peer);
  request.set_ephemeral_public(ephemeral);
  request.set_kex_algorithm(kex);
  request.set_ttl_seconds(ttl);
  return request;
}

// Mirrors the handler's derivation: SHA-256 over the shared secret followed by the label, returned
// as the 32 raw digest bytes.
std::string derive(const std::string& shared, std::string_view label) {
  const auto key = security::sha256(shared + std::string(label));
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

class SessionKeysTest : public IdentityFixture, public ::testing::Test {};

TEST_F(SessionKeysTest, BothSidesDeriveTheSameKey) {
  const auto initiator = security::x25519_generate();
  const auto reply =
      call(identity::handle_negotiate_session_key, negotiate("a", "b", initiator.public_key));
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.session_key_id().rfind("session_key-", 0), 0u);
  // The id is the 12-character prefix "session_key-" followed by 32 more characters, 44 in all.
  EXPECT_EQ(reply.session_key_id().size(), 12u + 32u);
  ASSERT_EQ(reply.responder_ephemeral_public().size(), 32u);
  EXPECT_EQ(reply.kex_algorithm(), "X25519");

  // The initiator combines its private key with the responder's ephemeral. The result is optional
  // and must hold a secret for the checks below.
  const auto shared = security::x25519(initiator.private_key, reply.responder_ephemeral_public());
  ASSERT_TRUE(shared);
  const auto stored = state().identity->session_keys.get(reply.session_key_id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key_material, derive(*shared, identity::kSessionKeyLabel));
  // A different label must give a different key, which ties the stored key to kSessionKeyLabel.
  EXPECT_NE(stored->key_material, derive(*shared, "quor-session-key-v2"));
  EXPECT_EQ(stored->initiator_ephemeral_public, initiator.public_key);

  const auto other =
      call(identity::handle_negotiate_session_key, negotiate("a", "b", initiator.public_key));
  // Negotiating again with the same initiator key yields a new responder ephemeral, so each
  // session gets its own secret.
  EXPECT_NE(other.responder_ephemeral_public(), reply.responder_ephemeral_public());
}

TEST_F(SessionKeysTest, Lifetime) {
  const auto ephemeral = security::x25519_generate().public_key;
  // TTLs of 60 or less, including 0 and negative values, become 60 seconds. Larger ones are used
  // as given, e.g. 61 gives now + 61000 ms.
  for (const auto& [ttl, seconds] :
       {std::pair{0, 60}, std::pair{1, 60}, std::pair{60, 60}, std::pair{-5, 60}, std::pair{61, 61},
        std::pair{86400, 86400}}) {
    SCOPED_TRACE(ttl);
    const auto reply =
        call(identity::handle_negotiate_session_key, negotiate("a", "b", ephemeral, "", ttl));
    EXPECT_EQ(reply.expires_at_unix_ms(), clock->now_unix_ms() + seconds * 1000LL);
  }
}

TEST_F(SessionKeysTest, RefusalsInCheckOrder) {
  const std::string good = security::x25519_generate().public_key;
  struct Case {
    const char* name;
    v1::NegotiateSessionKeyRequest request;
    const char* code;
    const char* message;
  };
  // The first case has empty participants and a 5-byte key but reports the participants, so
  // participants are checked before the key. "x25519 " with a trailing space is refused, and the
  // key must be exactly 32 bytes.
  const Case cases[] = {
      {"participants before key", negotiate("", "", "short"), "QUOR_INVALID_SESSION_PARTICIPANTS",
       "initiator_node_id and peer_node_id are required"},
      {"no peer", negotiate("a", "", good), "QUOR_INVALID_SESSION_PARTICIPANTS",
       "initiator_node_id and peer_node_id are required"},
      {"no key", negotiate("a", "b", ""), "QUOR_INVALID_EPHEMERAL_PUBLIC_KEY",
       "ephemeral_public is required"},
      {"other exchange", negotiate("a", "b", good, "X448"), "QUOR_KEX_UNSUPPORTED",
       "unsupported key exchange algorithm"},
      {"trailing space", negotiate("a", "b", good, "x25519 "), "QUOR_KEX_UNSUPPORTED",
       "unsupported key exchange algorithm"},
      {"31 bytes", negotiate("a", "b", good.substr(1)), "QUOR_KEX_FAILED",
       "invalid_x25519_public_key_length"},
      {"33 bytes", negotiate("a", "b", good + "x"), "QUOR_KEX_FAILED",
       "invalid_x25519_public_key_length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(identity::handle_negotiate_session_key, c.request);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_TRUE(reply.session_key_id().empty());
  }
  // No refused request stored a session. This check must come before the loop below, which adds
  // two sessions.
  EXPECT_EQ(state().identity->session_keys.size(), 0u);
  for (const char* kex : {"x25519", "X25519"}) {
    // Both "x25519" and "X25519" are accepted, and the reply echoes the algorithm text as the
    // request spelled it.
    EXPECT_EQ(call(identity::handle_negotiate_session_key, negotiate("a", "b", good, kex))
                  .kex_algorithm(),
              kex);
  }
}

TEST_F(SessionKeysTest, EachParticipantSeesTheOtherSide) {
  const auto initiator = security::x25519_generate();
  const auto negotiated = call(identity::handle_negotiate_session_key,
                               negotiate("alpha", "beta", initiator.public_key, "", 61));
  // Looks up a session as `requester`. The reply describes the other participant, not the
  // requester.
  auto get = [&](const std::string& id, const std::string& requester) {
    v1::GetSessionKeyRequest request;
    request.set_session_key_id(id);
    request.set_requester_node_id(requester);
    return call(identity::handle_get_session_key, request);
  };
  const auto by_initiator = get(negotiated.session_key_id(), "alpha");
  EXPECT_EQ(by_initiator.counterpart_node_id(), "beta");
  EXPECT_EQ(by_initiator.counterpart_ephemeral_public(), negotiated.responder_ephemeral_public());
  EXPECT_EQ(by_initiator.kex_algorithm(), "X25519");
  EXPECT_EQ(by_initiator.expires_at_unix_ms(), negotiated.expires_at_unix_ms());

  // Still described after expiry.
  clock->set(negotiated.expires_at_unix_ms() + 1);
  const auto by_peer = get(negotiated.session_key_id(), "beta");
  EXPECT_FALSE(by_peer.has_error());
  EXPECT_EQ(by_peer.counterpart_node_id(), "alpha");
  EXPECT_EQ(by_peer.counterpart_ephemeral_public(), initiator.public_key);

  // A node outside the pair gets an error, and the reply leaves the session id empty.
  const auto stranger = get(negotiated.session_key_id(), "gamma");
  EXPECT_EQ(stranger.error().code(), "QUOR_FORBIDDEN");
  EXPECT_EQ(stranger.error().message(), "requester is not a session participant");
  EXPECT_TRUE(stranger.session_key_id().empty());
  const auto unknown = get("session_key-0000", "alpha");
  EXPECT_EQ(unknown.error().code(), "QUOR_SESSION_KEY_NOT_FOUND");
  EXPECT_EQ(unknown.error().message(), "session key not found");
}

}  // namespace
}  // namespace quor::testing
