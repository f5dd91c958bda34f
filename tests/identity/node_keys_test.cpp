/*
 * Tests registering, rotating and revoking a node's keys through the identity functions and
 * handlers, reading the results back from the node_keys and subject_keys maps in the shared state.
 * register_node places the node in the registry under a tenant before writing its key. rotate
 * sends a proof: a signature by the old private key over the new public key bytes. Several tests
 * edit the key lists directly with with_entry to build extra versions or keys without material,
 * which registration alone does not create. Times come from the fixture clock, which tests move
 * forward to tell retirement stamps apart.
 */
#include "services/identity/node_keys.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "identity/identity_fixture.h"
#include "runtime/security/crypto.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/identity_state.h"
#include "services/identity/key_handlers.h"
#include "support/node_records.h"

namespace quor::testing {
namespace {

namespace identity = runtime::identity;
namespace security = runtime::security;

// Fixture whose helpers set up a node and read back its keys and stored public material, returning
// empty vectors for an unknown node.
class NodeKeysTest : public IdentityFixture, public ::testing::Test {
 protected:
  // Registers `node_id` in the node registry under `tenant` and writes its first key.
  void register_node(const std::string& node_id, const std::string& tenant,
                     const std::string& public_key, std::uint32_t version = 0,
                     const char* algorithm_label = nullptr) {
    put_node(state(), {.id = node_id, .tenant = tenant});
    v1::RegisterNodeRequest request;
    request.set_node_id(node_id);
    request.set_public_key(public_key);
    request.set_key_version(version);
    // Without a label the key is recorded as "Ed25519". With a label, the label text becomes the
    // algorithm as written.
    if (algorithm_label != nullptr)
      (*request.mutable_labels())["identity.key_algorithm"] = algorithm_label;
    // Version 0 is stored as version 1, as the first test shows, while a nonzero version is kept.
    identity::register_node_key(state(), request, clock->now_unix_ms());
  }

  std::vector<v1::NodeKey> keys(const std::string& node_id) {
    return state().identity->node_keys.get(node_id).value_or(std::vector<v1::NodeKey>{});
  }

  std::vector<std::uint32_t> material_versions(const std::string& node_id) {
    std::vector<std::uint32_t> versions;
    for (const auto& m :
         state().identity->subject_keys.get(node_id).value_or(std::vector<runtime::SubjectKey>{})) {
      versions.push_back(m.key_version);
    }
    return versions;
  }

  identity::RotationResult rotate(const std::string& node_id, std::uint32_t old_version,
                                  const std::string& new_public_key, const std::string& proof,
                                  const std::string& algorithm = "") {
    v1::RotateNodeKeyRequest request;
    request.set_node_id(node_id);
    request.set_old_key_version(old_version);
    request.set_new_public_key(new_public_key);
    request.set_rotation_proof(proof);
    // An empty algorithm leaves the new key with the old key's algorithm text.
    request.set_algorithm(algorithm);
    return identity::rotate_node_key(state(), request, clock->now_unix_ms());
  }
};

TEST_F(NodeKeysTest, RegistrationWritesOneActiveKey) {
  const auto first = security::ed25519_generate();
  register_node("n1", "t1", first.public_key);
  auto listed = keys("n1");
  ASSERT_EQ(listed.size(), 1u);
  // The key id is the SHA-256 hex of the public key bytes. created_at is the clock time, and
  // retired_at stays 0.
  EXPECT_EQ(listed[0].key_id(), security::sha256_hex(first.public_key));
  EXPECT_EQ(listed[0].algorithm(), "Ed25519");
  EXPECT_EQ(listed[0].key_version(), 1u);
  EXPECT_EQ(listed[0].state(), identity::kKeyActive);
  EXPECT_EQ(listed[0].created_at_unix_ms(), clock->now_unix_ms());
  EXPECT_EQ(listed[0].retired_at_unix_ms(), 0);

  const auto second = security::p256_generate();
  // Registering again replaces the list rather than adding a key. One key at version 7 remains,
  // and the material holds only version 7.
  register_node("n1", "t1", second.public_key, 7, "ecdsa-p256");
  listed = keys("n1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key_version(), 7u);
  EXPECT_EQ(listed[0].algorithm(), "ecdsa-p256");
  EXPECT_EQ(material_versions("n1"), std::vector<std::uint32_t>{7});

  // An empty public key still leaves the node with exactly one key.
  register_node("n1", "t1", "");
  EXPECT_EQ(keys("n1").size(), 1u);
}

TEST_F(NodeKeysTest, RotationChainsWithRealProofs) {
  auto current = security::ed25519_generate();
  register_node("n1", "t1", current.public_key);
  for (std::uint32_t old_version : {1u, 2u}) {
    const auto next = security::ed25519_generate();
    // The clock moves one second per round, which shows that retired_at is stamped with the time
    // of the rotation that retired the key.
    clock->set(clock->now_unix_ms() + 1000);
    const auto result = rotate("n1", old_version, next.public_key,
                               security::ed25519_sign(current.private_key, next.public_key));
    ASSERT_TRUE(result.ok()) << result.error->message();
    // The new version is the old one plus one: rotating from 1 gives 2, and from 2 gives 3.
    EXPECT_EQ(result.new_key_version, old_version + 1);
    EXPECT_EQ(result.new_key.key_id(), security::sha256_hex(next.public_key));
    EXPECT_EQ(result.new_key.algorithm(), "Ed25519");
    EXPECT_EQ(result.previous_key.state(), identity::kKeyRotated);
    EXPECT_EQ(result.previous_key.retired_at_unix_ms(), clock->now_unix_ms());
    current = next;
  }
  const auto listed = keys("n1");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].state(), identity::kKeyRotated);
  EXPECT_EQ(listed[1].state(), identity::kKeyRotated);
  EXPECT_EQ(listed[2].state(), identity::kKeyActive);
  EXPECT_EQ(listed[2].key_version(), 3u);
  // Rotation retires old keys without dropping their material, so material for all three versions
  // stays stored.
  EXPECT_EQ(material_versions("n1"), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(NodeKeysTest, RotationRefusalsChangeNothing) {
  const auto old_key = security::ed25519_generate();
  const auto intruder = security::ed25519_generate();
  const auto next = security::ed25519_generate();
  const std::string proof = security::ed25519_sign(old_key.private_key, next.public_key);
  register_node("n1", "t1", old_key.public_key);
  // An RSA key at version 5 with material, and a copy at version 6 without material, are appended
  // beside the active version 1 key.
  v1::NodeKey unsupported;
  unsupported.set_key_version(5);
  unsupported.set_algorithm("RSA");
  unsupported.set_state(identity::kKeyActive);
  v1::NodeKey no_material = unsupported;
  no_material.set_key_version(6);
  state().identity->node_keys.with_entry("n1", [&](auto* list) {
    list->push_back(unsupported);
    list->push_back(no_material);
    return 0;
  });
  state().identity->subject_keys.with_entry("n1", [&](auto* list) {
    // Version 5's material is an Ed25519 public key under an RSA label, so its refusal comes from
    // the algorithm, not from the key bytes.
    list->push_back(runtime::SubjectKey{"RSA", old_key.public_key, 5});
    return 0;
  });
  struct Case {
    const char* name;
    std::uint32_t old_version;
    std::string new_key;
    std::string proof;
    const char* code;
    std::string message;
  };
  // The proof cases report the verifier's reasons as messages. A proof over other bytes or by
  // another key gives signature_mismatch, a 10-byte prefix fails to parse as an Ed25519 signature,
  // and the RSA key is named in the unsupported reason.
  const Case cases[] = {
      {"no new key", 1, "", proof, "QUOR_INVALID_PUBLIC_KEY", "new_public_key is required"},
      {"unknown version", 9, next.public_key, proof, "QUOR_NODE_KEY_NOT_FOUND",
       "old active key not found"},
      {"no proof", 1, next.public_key, "", "QUOR_ROTATION_PROOF_REQUIRED",
       "rotation_proof is required for key rotation"},
      {"no material", 6, next.public_key, proof, "QUOR_NODE_KEY_MATERIAL_NOT_FOUND",
       "old key material not found"},
      {"proof over other bytes", 1, next.public_key,
       security::ed25519_sign(old_key.private_key, next.public_key + "x"),
       "QUOR_ROTATION_PROOF_INVALID", "signature_mismatch"},
      {"proof by another key", 1, next.public_key,
       security::ed25519_sign(intruder.private_key, next.public_key), "QUOR_ROTATION_PROOF_INVALID",
       "signature_mismatch"},
      {"short proof", 1, next.public_key, proof.substr(0, 10), "QUOR_ROTATION_PROOF_INVALID",
       "invalid_ed25519_signature"},
      {"unsupported algorithm", 5, next.public_key, proof, "QUOR_ROTATION_PROOF_INVALID",
       "unsupported_signature_algorithm:RSA"},
  };
  // Each refusal must leave all three keys in place with version 1 still active, so a failed
  // rotation writes nothing.
  const auto before = keys("n1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = rotate("n1", c.old_version, c.new_key, c.proof);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), c.code);
    EXPECT_EQ(result.error->message(), c.message);
    EXPECT_EQ(keys("n1").size(), before.size());
    EXPECT_EQ(keys("n1")[0].state(), identity::kKeyActive);
  }
  // A rotated key cannot be rotated again.
  ASSERT_TRUE(rotate("n1", 1, next.public_key, proof).ok());
  EXPECT_EQ(rotate("n1", 1, next.public_key, proof).error->code(), "QUOR_NODE_KEY_NOT_FOUND");
}

TEST_F(NodeKeysTest, P256KeyRotatesAndLendsItsAlgorithmText) {
  const auto old_key = security::p256_generate();
  // The label is upper-case "ECDSA-P256", and the new key copies that exact text.
  register_node("n1", "t1", old_key.public_key, 1, "ECDSA-P256");
  const auto next = security::p256_generate();
  const auto result =
      rotate("n1", 1, next.public_key, security::p256_sign(old_key.private_key, next.public_key));
  ASSERT_TRUE(result.ok()) << result.error->message();
  EXPECT_EQ(result.new_key.algorithm(), "ECDSA-P256");

  const auto third = security::ed25519_generate();
  // The new key may switch algorithm, but the proof is still made with the old P-256 private key.
  const auto switched = rotate("n1", 2, third.public_key,
                               security::p256_sign(next.private_key, third.public_key), "Ed25519");
  ASSERT_TRUE(switched.ok());
  EXPECT_EQ(switched.new_key.algorithm(), "Ed25519");
}

TEST_F(NodeKeysTest, NewVersionCountsRevokedKeysAndSaturates) {
  const auto k1 = security::ed25519_generate();
  register_node("n1", "t1", k1.public_key);
  // A copy of version 1 is appended at version 2 and then revoked, so the highest version present
  // is a revoked key.
  state().identity->node_keys.with_entry("n1", [](auto* list) {
    v1::NodeKey two = list->front();
    two.set_key_version(2);
    list->push_back(two);
    return 0;
  });
  ASSERT_TRUE(identity::revoke_node_key(state(), "n1", 2, clock->now_unix_ms()));
  const auto next = security::ed25519_generate();
  // The new version is 3, one above the revoked version 2, because revoked keys still count toward
  // the highest version.
  EXPECT_EQ(
      rotate("n1", 1, next.public_key, security::ed25519_sign(k1.private_key, next.public_key))
          .new_key_version,
      3u);

  // Starting at the largest uint32 value, the next version cannot be kTop + 1, so it stays kTop
  // instead of wrapping to 0.
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  register_node("n2", "t1", k1.public_key, kTop);
  const auto result =
      rotate("n2", kTop, next.public_key, security::ed25519_sign(k1.private_key, next.public_key));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.new_key_version, kTop);
  const auto listed = keys("n2");
  // Both entries carry version kTop: the first is rotated and the second is the new key.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].state(), identity::kKeyRotated);
  EXPECT_EQ(listed[1].key_version(), kTop);
  // Material is held per version, so the new public key replaces the old one under the shared
  // version kTop, and only one entry remains.
  const auto material = state().identity->subject_keys.get("n2").value();
  ASSERT_EQ(material.size(), 1u);
  EXPECT_EQ(material[0].public_key, next.public_key);
}

TEST_F(NodeKeysTest, OverlappingRotationAndRevocationsKeepEveryChange) {
  const auto k1 = security::ed25519_generate();
  register_node("n1", "t1", k1.public_key);
  // Versions 2 to 9 are copies of the active key 1, giving nine active keys before the threads
  // start.
  state().identity->node_keys.with_entry("n1", [](auto* list) {
    for (std::uint32_t v = 2; v <= 9; ++v) {
      v1::NodeKey key = list->front();
      key.set_key_version(v);
      list->push_back(key);
    }
    return 0;
  });
  const auto next = security::ed25519_generate();
  const std::string proof = security::ed25519_sign(k1.private_key, next.public_key);
  // One rotation from version 1 races eight revocations. Whatever the interleaving, every change
  // must survive, so the list ends with ten keys.
  std::vector<std::thread> threads;
  threads.emplace_back([&] { EXPECT_TRUE(rotate("n1", 1, next.public_key, proof).ok()); });
  for (std::uint32_t v = 2; v <= 9; ++v) {
    threads.emplace_back([&, v] { identity::revoke_node_key(state(), "n1", v, 1); });
  }
  for (auto& t : threads) t.join();
  const auto listed = keys("n1");
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed[0].state(), identity::kKeyRotated);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(listed[i].state(), identity::kKeyRevoked) << i;
  // Version 10 follows whether the revocations land before or after the rotation, since revoked
  // keys still count toward the next version.
  EXPECT_EQ(listed[9].key_version(), 10u);
  EXPECT_EQ(listed[9].state(), identity::kKeyActive);
}

TEST_F(NodeKeysTest, RotateHandlerEndsTheCallWithoutNodeId) {
  // An empty request has no node id. The handler ends the call with an INVALID_ARGUMENT status
  // instead of a reply carrying an error.
  auto outcome = outcome_of(identity::handle_rotate_node_key, v1::RotateNodeKeyRequest{});
  ASSERT_FALSE(outcome.has_reply());
  EXPECT_EQ(outcome.status().code, runtime::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(outcome.status().message, "node_id is required");
}

// Builds a revoke request whose envelope names `tenant` with principal "root". The caller's token
// is supplied separately through bearer_call.
v1::RevokeNodeKeyRequest revoke_request(const std::string& tenant, const std::string& node_id,
                                        std::uint32_t version) {
  v1::RevokeNodeKeyRequest request;
  *request.mutable_envelope() = envelope(tenant, "root");
  request.set_node_id(node_id);
  request.set_key_version(version);
  return request;
}

TEST_F(NodeKeysTest, RevocationRules) {
  add_token("quor_tok_t1", "t1", "root", {"identity.admin"});
  add_token("quor_tok_t2", "t2", "root", {"identity.admin"});
  // This token has no scopes, so it names the right tenant yet is still refused as not admin.
  add_token("quor_tok_user", "t1", "root", {}, 3'600'000);
  register_node("n1", "t1", security::ed25519_generate().public_key);

  const auto not_admin = call(identity::handle_revoke_node_key, revoke_request("t1", "n1", 1),
                              bearer_call("quor_tok_user"));
  EXPECT_EQ(not_admin.error().message(), "admin scope is required for admin operation");
  const auto foreign = call(identity::handle_revoke_node_key, revoke_request("t2", "n1", 1),
                            bearer_call("quor_tok_t2"));
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(foreign.error().message(), "caller tenant does not own the target node");
  // Neither refusal changed the key: version 1 is still active.
  EXPECT_EQ(keys("n1")[0].state(), identity::kKeyActive);

  const auto revoked = call(identity::handle_revoke_node_key, revoke_request("t1", "n1", 1),
                            bearer_call("quor_tok_t1"));
  EXPECT_EQ(revoked.key().state(), identity::kKeyRevoked);
  // Revocation stamps retired_at with the current clock time.
  EXPECT_EQ(revoked.key().retired_at_unix_ms(), clock->now_unix_ms());
  clock->set(clock->now_unix_ms() + 50);
  // Once the node has left the registry, any tenant's administrator reaches its keys.
  state().control_plane->nodes.erase("n1");
  const auto again = call(identity::handle_revoke_node_key, revoke_request("t2", "n1", 1),
                          bearer_call("quor_tok_t2"));
  // Revoking a key that is already revoked succeeds and re-stamps retired_at with the later time,
  // 50 ms on.
  EXPECT_EQ(again.key().state(), identity::kKeyRevoked);
  EXPECT_EQ(again.key().retired_at_unix_ms(), clock->now_unix_ms());
  // Revocation keeps the key's material.
  EXPECT_EQ(material_versions("n1"), std::vector<std::uint32_t>{1});

  const auto missing = call(identity::handle_revoke_node_key, revoke_request("t1", "n1", 4),
                            bearer_call("quor_tok_t1"));
  // A version the node does not have is neither an error nor a key: the reply is simply empty.
  EXPECT_FALSE(missing.has_error());
  EXPECT_FALSE(missing.has_key());
}

}  // namespace
}  // namespace quor::testing
