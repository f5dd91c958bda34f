// The Identity service of the real quor_runtime binary, through typed gRPC calls: the bootstrap
// token, scopes and the refused escalation, tenant checks, node key rotation with a real proof,
// signature verification with real Ed25519 and P-256 keys, session-key negotiation with a real
// X25519 exchange, and the trust root.

#include <gtest/gtest.h>

#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/identity.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

namespace security = runtime::security;

// One runtime and typed stubs; `token` (if any) goes into the "authorization" entry.
class IdentityClient {
 public:
  // Starts its own runtime with default options, so each test gets a fresh process and fresh
  // identity state. The check is EXPECT rather than ASSERT, so a runtime that never serves still
  // yields a client and later calls fail one by one. Both stubs share that runtime's channel.
  IdentityClient() : runtime_(RuntimeProcess::start()) {
    EXPECT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    identity_ = v1::Identity::NewStub(runtime_->channel());
    control_ = v1::ControlPlane::NewStub(runtime_->channel());
  }

  // Takes a pointer to a member function of the Identity stub, so one helper serves every unary
  // Identity call. It requires gRPC success and a "completed" header even when the service
  // refuses. Refusals therefore come back as data in reply.error(), which the tests read directly.
  template <typename Request, typename Reply>
  Reply call(grpc::Status (v1::Identity::Stub::*method)(grpc::ClientContext*, const Request&,
                                                        Reply*),
             const Request& request, const std::string& token = "") {
    Reply reply;
    const grpc::Status status = ((*identity_).*method)(context(token).get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.header().status(), "completed");
    return reply;
  }

  // Returns the raw gRPC status without the checks in call(). A request the server rejects at
  // transport level, such as one with no node id, would otherwise count as a failed expectation.
  grpc::Status rotate_status(const v1::RotateNodeKeyRequest& request) {
    v1::RotateNodeKeyResponse reply;
    return identity_->RotateNodeKey(context().get(), request, &reply);
  }

  // Nodes register through the control plane, not Identity. The "identity.key_algorithm" label is
  // only sent when a label is given: the Ed25519 nodes in these tests register without one, while
  // the P-256 node passes "ecdsa-p256". The ASSERTs return from this void helper only, not from
  // the calling test.
  void register_node(const std::string& tenant, const std::string& node_id,
                     const std::string& public_key, const std::string& algorithm_label = "") {
    v1::RegisterNodeRequest request;
    *request.mutable_envelope() = envelope(tenant);
    request.set_node_id(node_id);
    request.set_public_key(public_key);
    if (!algorithm_label.empty()) {
      (*request.mutable_labels())["identity.key_algorithm"] = algorithm_label;
    }
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(control_->RegisterNode(context().get(), request, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  // The first token of a fresh runtime: an admin of `tenant`.
  std::string bootstrap(const std::string& tenant, const std::string& principal) {
    // Sends no token, so this works only as the first issuance on a fresh runtime. The test below
    // shows a second tokenless IssueToken being refused.
    v1::IssueTokenRequest request;
    *request.mutable_envelope() = envelope(tenant, principal);
    request.set_principal_id(principal);
    request.add_scopes("admin");
    const auto reply = call(&v1::Identity::Stub::IssueToken, request);
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.token();
  }

 private:
  // Owns the runtime process for the client's lifetime. The stubs declared after it are destroyed
  // before it.
  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Identity::Stub> identity_;
  std::unique_ptr<v1::ControlPlane::Stub> control_;
};

// The caller goes into the envelope and the principal receives the token. The two differ when an
// admin issues for someone else and match when a holder asks for itself.
v1::IssueTokenRequest issue(const std::string& tenant, const std::string& caller,
                            const std::string& principal, std::vector<std::string> scopes) {
  v1::IssueTokenRequest request;
  *request.mutable_envelope() = envelope(tenant, caller);
  request.set_principal_id(principal);
  for (auto& scope : scopes) request.add_scopes(scope);
  return request;
}

v1::WhoAmIRequest who(const std::string& tenant, const std::string& principal) {
  v1::WhoAmIRequest request;
  *request.mutable_envelope() = envelope(tenant, principal);
  return request;
}

// The order matters: the tokenless bootstrap must come before any other issuance, and later checks
// reuse alice's and root's tokens.
TEST(IdentityE2E, BootstrapScopesAndTenants) {
  IdentityClient client;
  // With no token, WhoAmI still succeeds at the transport level and reports the missing bearer
  // token as a reply error.
  const auto anonymous = client.call(&v1::Identity::Stub::WhoAmI, who("acme", "root"));
  EXPECT_EQ(anonymous.error().message(), "authorization bearer token is required");
  EXPECT_EQ(anonymous.credential_kind(), 2);
  EXPECT_EQ(anonymous.principal_type(), "unknown");

  const std::string root = client.bootstrap("acme", "root");
  ASSERT_EQ(root.size(), 41u);
  // Once the bootstrap token exists, the tokenless path is closed, even for the same tenant and
  // principal.
  const auto second =
      client.call(&v1::Identity::Stub::IssueToken, issue("acme", "root", "root", {"admin"}));
  EXPECT_EQ(second.error().message(), "authorization bearer token is required");

  v1::CreateTenantRequest create;
  *create.mutable_envelope() = envelope("acme", "root");
  create.set_tenant_id("acme");
  create.set_display_name("Acme");
  (*create.mutable_quota())["cpu"] = "4";
  EXPECT_FALSE(client.call(&v1::Identity::Stub::CreateTenant, create, root).has_error());

  // A tenant administrator grants ordinary scopes, but no scope that reaches every tenant.
  const auto alice = client.call(&v1::Identity::Stub::IssueToken,
                                 issue("acme", "root", "alice", {"read", "deploy"}), root);
  ASSERT_FALSE(alice.has_error()) << alice.error().message();
  // Even root's admin token cannot grant "*" or "platform.admin". No token is returned for such a
  // request.
  for (const char* global : {"*", "platform.admin"}) {
    SCOPED_TRACE(global);
    const auto escalation = client.call(&v1::Identity::Stub::IssueToken,
                                        issue("acme", "root", "mallory", {global}), root);
    EXPECT_EQ(escalation.error().code(), "QUOR_FORBIDDEN");
    EXPECT_EQ(escalation.error().message(),
              "requested scopes exceed scopes granted to presented token");
    EXPECT_TRUE(escalation.token().empty());
  }
  // Alice holds only read and deploy, so her own token cannot mint a token carrying admin.
  const auto self_raise = client.call(&v1::Identity::Stub::IssueToken,
                                      issue("acme", "alice", "alice", {"admin"}), alice.token());
  EXPECT_EQ(self_raise.error().message(),
            "requested scopes exceed scopes granted to presented token");

  const auto me = client.call(&v1::Identity::Stub::WhoAmI, who("acme", "alice"), alice.token());
  ASSERT_FALSE(me.has_error());
  EXPECT_EQ(me.principal_id(), "alice");
  EXPECT_EQ(me.tenant_id(), "acme");
  EXPECT_EQ(me.credential_kind(), 3);
  EXPECT_EQ(me.scopes_size(), 2);

  v1::GetTenantRequest get;
  *get.mutable_envelope() = envelope("acme", "alice");
  get.set_tenant_id("acme");
  const auto tenant = client.call(&v1::Identity::Stub::GetTenant, get, alice.token());
  EXPECT_EQ(tenant.display_name(), "Acme");
  EXPECT_EQ(tenant.quota().at("cpu"), "4");
  // Reuses the same request with another tenant id. Alice's token is bound to acme, so the request
  // is refused.
  get.set_tenant_id("other");
  EXPECT_EQ(client.call(&v1::Identity::Stub::GetTenant, get, alice.token()).error().message(),
            "tenant scope mismatch for identity operation");
  *create.mutable_envelope() = envelope("acme", "alice");
  EXPECT_EQ(client.call(&v1::Identity::Stub::CreateTenant, create, alice.token()).error().message(),
            "creating tenant requires admin scope on presented token");
  // The envelope names zeta while the token belongs to acme. This mismatch is caught before any
  // tenant lookup.
  const auto foreign =
      client.call(&v1::Identity::Stub::WhoAmI, who("zeta", "alice"), alice.token());
  EXPECT_EQ(foreign.error().message(), "bearer token tenant does not match envelope tenant");

  // Rotation retires the old text at once; revocation removes the successor.
  v1::RotateTokenRequest rotate;
  *rotate.mutable_envelope() = envelope("acme", "alice");
  rotate.set_current_token(alice.token());
  // The reply carries a successor token. The presented token stops working at once, as the next
  // WhoAmI shows.
  const auto rotated = client.call(&v1::Identity::Stub::RotateToken, rotate, alice.token());
  ASSERT_FALSE(rotated.has_error()) << rotated.error().message();
  EXPECT_EQ(client.call(&v1::Identity::Stub::WhoAmI, who("acme", "alice"), alice.token())
                .error()
                .message(),
            "authorization bearer token is invalid");
  // Root, as acme's admin, revokes alice's rotated token. That token then reads as invalid, the
  // same message a retired token gives.
  v1::RevokeTokenRequest revoke;
  *revoke.mutable_envelope() = envelope("acme", "root");
  revoke.set_access_token(rotated.token());
  EXPECT_TRUE(client.call(&v1::Identity::Stub::RevokeToken, revoke, root).revoked());
  EXPECT_EQ(client.call(&v1::Identity::Stub::WhoAmI, who("acme", "alice"), rotated.token())
                .error()
                .message(),
            "authorization bearer token is invalid");
}

// A key version of 0 checks against the current key only: after rotation, a signature by the old
// key fails with version 0 but passes with version 1 below.
v1::VerifySignatureRequest verify(const std::string& tenant, const std::string& node_id,
                                  const std::string& payload, const std::string& signature,
                                  std::uint32_t version = 0) {
  v1::VerifySignatureRequest request;
  *request.mutable_envelope() = envelope(tenant);
  request.set_signer_node_id(node_id);
  request.set_payload(payload);
  request.set_signature(signature);
  request.set_key_version(version);
  return request;
}

// The node starts at key version 1. The rotation proof must be the new public key signed by the
// old private key.
TEST(IdentityE2E, NodeKeyRotationWithARealProof) {
  IdentityClient client;
  const auto first = security::ed25519_generate();
  client.register_node("acme", "node-1", first.public_key);

  const auto second = security::ed25519_generate();
  v1::RotateNodeKeyRequest rotate;
  *rotate.mutable_envelope() = envelope("acme");
  rotate.set_node_id("node-1");
  rotate.set_old_key_version(1);
  rotate.set_new_public_key(second.public_key);
  // Here the proof is signed by the new key itself. This is rejected as signature_mismatch, so
  // holding the new key alone cannot take over the node.
  rotate.set_rotation_proof(security::ed25519_sign(second.private_key, second.public_key));
  const auto forged = client.call(&v1::Identity::Stub::RotateNodeKey, rotate);
  EXPECT_EQ(forged.error().code(), "QUOR_ROTATION_PROOF_INVALID");
  EXPECT_EQ(forged.error().message(), "signature_mismatch");

  rotate.set_rotation_proof(security::ed25519_sign(first.private_key, second.public_key));
  // A valid proof moves the node from version 1 to 2. The new key id is the SHA-256 hex of the new
  // public key.
  const auto rotated = client.call(&v1::Identity::Stub::RotateNodeKey, rotate);
  ASSERT_FALSE(rotated.has_error()) << rotated.error().message();
  EXPECT_EQ(rotated.new_key_version(), 2u);
  EXPECT_EQ(rotated.new_key().key_id(), security::sha256_hex(second.public_key));
  EXPECT_EQ(rotated.old_key().state(), 2);

  v1::ListNodeKeysRequest list;
  *list.mutable_envelope() = envelope("acme");
  list.set_node_id("node-1");
  // Filtering on state 1 returns only the version-2 key; the version-1 key left that state when it
  // was rotated.
  list.add_filter_states(1);
  const auto active = client.call(&v1::Identity::Stub::ListNodeKeys, list);
  ASSERT_EQ(active.keys_size(), 1);
  EXPECT_EQ(active.keys(0).key_version(), 2u);
  *list.mutable_envelope() = envelope("zeta");
  EXPECT_EQ(client.call(&v1::Identity::Stub::ListNodeKeys, list).error().code(),
            "QUOR_FORBIDDEN_TENANT_SCOPE");

  const std::string payload = "signed by node-1";
  EXPECT_TRUE(client
                  .call(&v1::Identity::Stub::VerifySignature,
                        verify("acme", "node-1", payload,
                               security::ed25519_sign(second.private_key, payload)))
                  .valid());
  const auto old_by_default = client.call(
      &v1::Identity::Stub::VerifySignature,
      verify("acme", "node-1", payload, security::ed25519_sign(first.private_key, payload)));
  EXPECT_FALSE(old_by_default.valid());
  EXPECT_EQ(old_by_default.reason(), "signature_mismatch");
  EXPECT_TRUE(client
                  .call(&v1::Identity::Stub::VerifySignature,
                        verify("acme", "node-1", payload,
                               security::ed25519_sign(first.private_key, payload), 1))
                  .valid());

  // Without a node id the server fails the RPC itself with INVALID_ARGUMENT instead of answering
  // with a reply error. That is why rotate_status is used here rather than call().
  rotate.clear_node_id();
  EXPECT_EQ(client.rotate_status(rotate).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // An administrator of the node's tenant revokes the new key; nothing active is left.
  const std::string admin = client.bootstrap("acme", "root");
  v1::RevokeNodeKeyRequest revoke;
  *revoke.mutable_envelope() = envelope("acme", "root");
  revoke.set_node_id("node-1");
  revoke.set_key_version(2);
  // Unlike rotation, key revocation needs a bearer token: without one it is refused. With the
  // admin token the key reports state 3, and the new key's signatures then fail as
  // key_not_found_or_revoked.
  EXPECT_EQ(client.call(&v1::Identity::Stub::RevokeNodeKey, revoke).error().message(),
            "authorization bearer token is required");
  EXPECT_EQ(client.call(&v1::Identity::Stub::RevokeNodeKey, revoke, admin).key().state(), 3);
  EXPECT_EQ(client
                .call(&v1::Identity::Stub::VerifySignature,
                      verify("acme", "node-1", payload,
                             security::ed25519_sign(second.private_key, payload)))
                .reason(),
            "key_not_found_or_revoked");
}

// Both algorithms go through the same VerifySignature path. Only the registration label tells the
// server the key is P-256.
TEST(IdentityE2E, VerifiesP256AndEd25519Signatures) {
  IdentityClient client;
  const auto ec = security::p256_generate();
  const auto ed = security::ed25519_generate();
  client.register_node("acme", "ec-node", ec.public_key, "ecdsa-p256");
  client.register_node("acme", "ed-node", ed.public_key);
  const std::string payload = "measurement 42";
  struct Case {
    const char* node;
    std::string signature;
  };
  // Each case checks three things: a valid signature, the same signature over a payload with "!"
  // appended, and a caller tenant that does not own the node.
  for (const Case& c : {Case{"ec-node", security::p256_sign(ec.private_key, payload)},
                        Case{"ed-node", security::ed25519_sign(ed.private_key, payload)}}) {
    SCOPED_TRACE(c.node);
    const auto good = client.call(&v1::Identity::Stub::VerifySignature,
                                  verify("acme", c.node, payload, c.signature));
    EXPECT_TRUE(good.valid()) << good.reason();
    EXPECT_EQ(good.key().key_version(), 1u);
    const auto bad = client.call(&v1::Identity::Stub::VerifySignature,
                                 verify("acme", c.node, payload + "!", c.signature));
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.reason(), "signature_mismatch");
    const auto foreign = client.call(&v1::Identity::Stub::VerifySignature,
                                     verify("zeta", c.node, payload, c.signature));
    EXPECT_EQ(foreign.error().message(), "caller tenant does not own the signer node");
  }
}

// The client only sends an ephemeral public key. The runtime answers with its own 32-byte
// ephemeral key, and the initiator derives the shared secret locally from its private key.
TEST(IdentityE2E, SessionKeyNegotiationWithX25519) {
  IdentityClient client;
  const auto initiator = security::x25519_generate();
  v1::NegotiateSessionKeyRequest negotiate;
  *negotiate.mutable_envelope() = envelope("acme");
  negotiate.set_initiator_node_id("node-a");
  negotiate.set_peer_node_id("node-b");
  negotiate.set_ephemeral_public(initiator.public_key);
  negotiate.set_ttl_seconds(120);
  const auto negotiated = client.call(&v1::Identity::Stub::NegotiateSessionKey, negotiate);
  ASSERT_FALSE(negotiated.has_error()) << negotiated.error().message();
  ASSERT_EQ(negotiated.responder_ephemeral_public().size(), 32u);
  EXPECT_EQ(negotiated.kex_algorithm(), "X25519");
  const auto shared =
      security::x25519(initiator.private_key, negotiated.responder_ephemeral_public());
  // x25519 returns an optional. The value is checked for presence before being compared against 32
  // zero bytes.
  ASSERT_TRUE(shared);
  EXPECT_NE(*shared, std::string(32, '\0'));

  // Each side asking for the session key gets the other side's ephemeral public key. node-b sees
  // the initiator's key and node-a sees the responder's key, with the same expiry.
  v1::GetSessionKeyRequest get;
  *get.mutable_envelope() = envelope("acme");
  get.set_session_key_id(negotiated.session_key_id());
  get.set_requester_node_id("node-b");
  const auto peer_view = client.call(&v1::Identity::Stub::GetSessionKey, get);
  EXPECT_EQ(peer_view.counterpart_node_id(), "node-a");
  EXPECT_EQ(peer_view.counterpart_ephemeral_public(), initiator.public_key);
  EXPECT_EQ(peer_view.expires_at_unix_ms(), negotiated.expires_at_unix_ms());
  get.set_requester_node_id("node-a");
  EXPECT_EQ(client.call(&v1::Identity::Stub::GetSessionKey, get).counterpart_ephemeral_public(),
            negotiated.responder_ephemeral_public());

  // Dropping the first byte leaves a 31-byte key, which the exchange rejects as QUOR_KEX_FAILED.
  negotiate.set_ephemeral_public(initiator.public_key.substr(1));
  EXPECT_EQ(client.call(&v1::Identity::Stub::NegotiateSessionKey, negotiate).error().code(),
            "QUOR_KEX_FAILED");
}

// Reading the trust root needs no token, but rotating it needs an admin token. Each rotation
// raises the version by one, here from 1 to 2, and GetTrustRoot then reports the new key and the
// same rotation time.
TEST(IdentityE2E, TrustRootRotation) {
  IdentityClient client;
  const auto initial = client.call(&v1::Identity::Stub::GetTrustRoot, v1::GetTrustRootRequest{});
  EXPECT_EQ(initial.version(), 1u);
  EXPECT_EQ(initial.algorithm(), "Ed25519");

  const std::string admin = client.bootstrap("acme", "root");
  v1::RotateTrustRootRequest rotate;
  *rotate.mutable_envelope() = envelope("acme", "root");
  rotate.set_new_public_key(security::ed25519_generate().public_key);
  EXPECT_EQ(client.call(&v1::Identity::Stub::RotateTrustRoot, rotate).error().message(),
            "authorization bearer token is required");
  const auto rotated = client.call(&v1::Identity::Stub::RotateTrustRoot, rotate, admin);
  EXPECT_EQ(rotated.new_version(), 2u);
  EXPECT_EQ(rotated.previous_version(), 1u);
  const auto now = client.call(&v1::Identity::Stub::GetTrustRoot, v1::GetTrustRootRequest{});
  EXPECT_EQ(now.version(), 2u);
  EXPECT_EQ(now.public_key(), rotate.new_public_key());
  EXPECT_EQ(now.rotated_at_unix_ms(), rotated.rotated_at_unix_ms());
}

}  // namespace
}  // namespace quor::testing
