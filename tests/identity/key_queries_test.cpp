// ListNodeKeys and VerifySignature: reading a node's keys and checking its signatures.

#include <gtest/gtest.h>

#include <map>

#include "identity/identity_fixture.h"
#include "runtime/security/crypto.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/identity_state.h"
#include "services/identity/key_handlers.h"
#include "services/identity/node_keys.h"
#include "support/node_records.h"

namespace quor::testing {
namespace {

namespace identity = runtime::identity;
namespace security = runtime::security;

// Tests the handlers that list a node's keys and verify a signature against them, sending requests
// built by the list and verify helpers through the fixture's call(). node_key builds a bare key
// record whose id is "k" followed by its version. set_keys writes a key list and freshly generated
// public material straight into the identity state, and keeps the private halves so sign() can
// produce real signatures, so set_keys must run before sign(). Going by the cases, state 1 is
// active, 2 is rotated and 3 is revoked. key_version 0 in a verify request leaves the handler to
// pick the newest active key.
v1::NodeKey node_key(std::uint32_t version, std::int32_t state, const std::string& algorithm) {
  v1::NodeKey key;
  key.set_key_id("k" + std::to_string(version));
  key.set_key_version(version);
  key.set_state(state);
  key.set_algorithm(algorithm);
  return key;
}

// Fixture that keeps generated private keys so a test can sign as any key version it has set up.
class KeyQueriesTest : public IdentityFixture, public ::testing::Test {
 protected:
  // Keys of `node_id`, each with its own freshly generated material.
  void set_keys(const std::string& node_id, std::vector<v1::NodeKey> keys) {
    std::vector<runtime::SubjectKey> material;
    for (const auto& key : keys) {
      // Only the exact text "ecdsa-p256" gets P-256 material. Every other algorithm, including
      // "Ed25519" and "rsa", gets an Ed25519 pair, so unsupported-algorithm keys still have stored
      // material.
      const bool p256 = key.algorithm() == "ecdsa-p256";
      auto pair = p256 ? security::p256_generate() : security::ed25519_generate();
      // Keyed by version alone, so a later set_keys for another node replaces the private key kept
      // for any version both lists share.
      private_keys_[key.key_version()] = pair.private_key;
      material.push_back({key.algorithm(), pair.public_key, key.key_version()});
    }
    // insert_or_assign replaces any earlier list for the node rather than appending. The key list
    // and its material are written as two separate entries.
    state().identity->node_keys.insert_or_assign(node_id, std::move(keys));
    state().identity->subject_keys.insert_or_assign(node_id, std::move(material));
  }

  // The curve must match the key's algorithm, so pass p256 true only for a version set up with
  // "ecdsa-p256".
  std::string sign(std::uint32_t version, const std::string& payload, bool p256 = false) {
    return p256 ? security::p256_sign(private_keys_[version], payload)
                : security::ed25519_sign(private_keys_[version], payload);
  }

  // The default version 0 leaves the choice of key to the handler. The envelope is built for
  // `tenant` with an empty second field.
  v1::VerifySignatureResponse verify(const std::string& node_id, const std::string& payload,
                                     const std::string& signature, std::uint32_t version = 0,
                                     const std::string& tenant = "t1") {
    v1::VerifySignatureRequest request;
    *request.mutable_envelope() = envelope(tenant, "");
    request.set_signer_node_id(node_id);
    request.set_payload(payload);
    request.set_signature(signature);
    request.set_key_version(version);
    return call(identity::handle_verify_signature, request);
  }

  v1::ListNodeKeysResponse list(const std::string& node_id, std::vector<int> filter = {},
                                const std::string& tenant = "t1") {
    v1::ListNodeKeysRequest request;
    *request.mutable_envelope() = envelope(tenant, "");
    request.set_node_id(node_id);
    // An empty filter sends no states, and the tests expect that to list every key.
    for (int state : filter) request.add_filter_states(state);
    return call(identity::handle_list_node_keys, request);
  }

  std::map<std::uint32_t, std::string> private_keys_;
};

TEST_F(KeyQueriesTest, ListFiltersByStateInListOrder) {
  put_node(state(), {.id = "n1", .tenant = "t1"});
  set_keys("n1", {node_key(1, 2, "ed25519"), node_key(2, 3, "ed25519"), node_key(3, 1, "ed25519")});
  struct Case {
    std::vector<int> filter;
    std::vector<std::uint32_t> versions;
  };
  // With states v1=2, v2=3 and v3=1: no filter gives all three; {1} gives v3; {3,2} gives v1 then
  // v2 in stored order, not filter order. {0} and {4} match no key, so an explicit 0 is not read
  // as "no filter".
  const Case cases[] = {{{}, {1, 2, 3}}, {{1}, {3}}, {{3, 2}, {1, 2}}, {{0}, {}}, {{4}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.filter));
    const auto reply = list("n1", c.filter);
    ASSERT_FALSE(reply.has_error());
    std::vector<std::uint32_t> versions;
    for (const auto& key : reply.keys()) versions.push_back(key.key_version());
    EXPECT_EQ(versions, c.versions);
  }
}

TEST_F(KeyQueriesTest, ListRespectsTheNodeTenant) {
  put_node(state(), {.id = "n1", .tenant = "t1"});
  set_keys("n1", {node_key(1, 1, "ed25519")});
  const auto foreign = list("n1", {}, "t2");
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(foreign.error().message(), "caller tenant does not own the target node");
  EXPECT_EQ(foreign.keys_size(), 0);

  // A node absent from the registry gets no tenant check. An unknown id gives an empty list
  // without an error, and once n1 is erased from the registry a t2 caller sees its key.
  EXPECT_EQ(list("never-registered", {}, "t2").keys_size(), 0);
  EXPECT_FALSE(list("never-registered", {}, "t2").has_error());
  state().control_plane->nodes.erase("n1");
  EXPECT_EQ(list("n1", {}, "t2").keys_size(), 1);

  // With no envelope at all, the handler refuses before it looks at the node.
  v1::ListNodeKeysRequest no_envelope;
  EXPECT_EQ(call(identity::handle_list_node_keys, no_envelope).error().message(),
            "tenant_id is required in envelope");
}

TEST_F(KeyQueriesTest, VerifiesEd25519AndP256Signatures) {
  put_node(state(), {.id = "n1", .tenant = "t1"});
  // Version 1 is labelled "Ed25519" with a capital E. set_keys still gives it Ed25519 material,
  // and the handler accepts that spelling.
  set_keys("n1", {node_key(1, 1, "Ed25519"), node_key(2, 1, "ecdsa-p256")});
  const std::string payload = "the bytes a node signed";

  const auto ed = verify("n1", payload, sign(1, payload), 1);
  EXPECT_TRUE(ed.valid());
  EXPECT_EQ(ed.reason(), "");
  EXPECT_EQ(ed.key().key_version(), 1u);

  // No version is named, so the handler picks the newest active key, version 2, which is the P-256
  // key.
  const auto p256 = verify("n1", payload, sign(2, payload, true));
  EXPECT_TRUE(p256.valid()) << p256.reason();
  EXPECT_EQ(p256.key().key_version(), 2u);

  // Flipping the low bit at index 3 turns the space after "the" into '!', so each signature covers
  // bytes that differ from the ones verified.
  std::string flipped = payload;
  flipped[3] ^= 0x01;
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    // A mismatch is a normal reply: valid is false with a reason, no error is set, and the reply
    // still names the key it tried.
    const auto bad = verify("n1", flipped, sign(version, payload, version == 2), version);
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.reason(), "signature_mismatch");
    EXPECT_EQ(bad.key().key_version(), version);
    EXPECT_FALSE(bad.has_error());
  }
}

TEST_F(KeyQueriesTest, ReasonsInTheirOrder) {
  put_node(state(), {.id = "n1", .tenant = "t1"});
  put_node(state(), {.id = "other", .tenant = "t2"});
  set_keys("n1", {node_key(1, 2, "ed25519"), node_key(2, 1, "ed25519"), node_key(3, 3, "ed25519"),
                  node_key(4, 1, "rsa")});
  set_keys("old", {node_key(1, 2, "ed25519"), node_key(2, 3, "ed25519")});
  state().identity->node_keys.with_entry("n1", [](auto* list) {
    list->push_back(node_key(5, 1, "ed25519"));  // a key without material
    return 0;
  });
  struct Case {
    const char* name;
    std::string node;
    std::string payload;
    std::string signature;
    std::uint32_t version;
    std::string reason;
  };
  // The first two cases show the signer id is checked before the signature, and the signature
  // before the payload. With version 0, n1 resolves to v5, the newest active key, which has no
  // material.
  const Case cases[] = {
      {"everything empty", "", "", "", 0, "signer_node_id_missing"},
      {"no signature, no payload", "n1", "", "", 0, "signature_missing"},
      {"no payload", "n1", "", "sig", 0, "payload_missing"},
      {"no key list", "ghost", "p", "sig", 0, "signer_node_not_found"},
      {"only rotated and revoked keys", "old", "p", "sig", 0, "key_not_found_or_revoked"},
      {"revoked version named", "n1", "p", "sig", 3, "key_not_found_or_revoked"},
      {"newest active has no material", "n1", "p", "sig", 0, "public_key_material_not_found"},
      {"unsupported algorithm", "n1", "p", "sig", 4, "unsupported_signature_algorithm:rsa"},
      {"malformed signature", "n1", "p", "sig", 2, "invalid_ed25519_signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = verify(c.node, c.payload, c.signature, c.version);
    // Every case here is a refusal carried as a reason with valid false, never as an error.
    EXPECT_FALSE(reply.has_error());
    EXPECT_FALSE(reply.valid());
    EXPECT_EQ(reply.reason(), c.reason);
  }
  // A signer owned by another tenant is refused with an error rather than a reason, and the reason
  // stays empty.
  const auto foreign = verify("other", "p", "sig");
  EXPECT_EQ(foreign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(foreign.error().message(), "caller tenant does not own the signer node");
  EXPECT_EQ(foreign.reason(), "");
}

TEST_F(KeyQueriesTest, KeyChoice) {
  put_node(state(), {.id = "n1", .tenant = "t1"});
  set_keys("n1", {node_key(1, 2, "ed25519"), node_key(2, 1, "ed25519"), node_key(3, 3, "ed25519")});
  // Version 0 takes the newest active key; a rotated key named by version still verifies.
  EXPECT_TRUE(verify("n1", "p", sign(2, "p")).valid());
  // Without a version the handler picks version 2, so the signature made by version 1 is checked
  // against the wrong key, and the reply names version 2.
  EXPECT_EQ(verify("n1", "p", sign(1, "p")).key().key_version(), 2u);
  const auto rotated = verify("n1", "p", sign(1, "p"), 1);
  EXPECT_TRUE(rotated.valid());
  EXPECT_EQ(rotated.key().state(), 2);
}

}  // namespace
}  // namespace quor::testing
