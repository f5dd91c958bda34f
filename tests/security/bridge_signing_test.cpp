// What the bridge's client SDK signs, the runtime's verifier accepts: a key derived for the
// subject and registered on a node of the subject's owner verifies the eight "tolvane." entries,
// and a key derived under another signing domain tag does not.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "domain/request_signing.h"
#include "runtime/security/crypto.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/envelope_verification.h"
#include "services/identity/identity_state.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::security {
namespace {

constexpr const char* kUri = "tolvane:///r/org/reg/agent.alice/abilities/echo@1.0?tenant_id=t1";
constexpr const char* kSubject = "tolvane:org:reg:agent.alice";
constexpr const char* kPayload = R"({"text":"hi"})";

class BridgeSigning : public ::testing::Test {
 protected:
  // Registers `public_key` (base64url, as the bridge presents it) on a node of owner "alice".
  void trust(const std::string& public_key) {
    testing::put_node(fx_.state(), {.id = "node-1", .tenant = "t1", .owner = "alice"});
    const std::string raw = base64url_decode(public_key).value_or("");
    v1::NodeKey node_key;
    node_key.set_key_id(sha256_hex(raw));
    node_key.set_algorithm("Ed25519");
    node_key.set_key_version(1);
    node_key.set_state(1);
    fx_.state().identity->node_keys.insert_or_assign("node-1", {node_key});
    fx_.state().identity->subject_keys.insert_or_assign("node-1", {{"Ed25519", raw, 1}});
  }

  // Signs as the bridge does and verifies as the runtime does.
  Checked<std::optional<VerifiedResource>> sign_and_verify(const std::string& domain_tag) {
    sdk::SdkSigningIdentity identity;
    sdk::derive_signing_identity(kSubject, "t1", domain_tag, identity);
    std::string canonical;
    std::map<std::string, std::string> entries;
    EXPECT_FALSE(sdk::build_signed_metadata("spindrel-invoke-uri-1", "t1", kSubject, kUri, kPayload,
                                            identity, canonical, entries));
    fx_.clock->set(std::stoll(entries["tolvane.issued_at_unix_ms"]));
    v1::Envelope envelope;
    envelope.set_request_id("spindrel-invoke-uri-1");
    envelope.set_tenant_id("t1");
    envelope.set_principal_id("alice");
    v1::InvocationTarget target;
    target.set_strategy(2);
    target.set_ability_name("echo");
    target.mutable_ability()->set_ability_name("echo");
    Metadata metadata;
    for (const auto& [key, value] : entries) metadata[key] = value;
    return identity::verify_identity_envelope(fx_.ctx, &envelope, envelope.request_id(), &target,
                                              "", kPayload, metadata);
  }

  testing::StateFixture fx_;
};

TEST_F(BridgeSigning, RegisteredDerivedKeyVerifies) {
  sdk::SdkSigningIdentity identity;
  sdk::derive_signing_identity(kSubject, "t1", "abcdefghijklmnopqrstuvwxyz", identity);
  trust(identity.public_key);
  const auto accepted = sign_and_verify("abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(accepted.ok()) << accepted.error->code() << " " << accepted.error->message();
  ASSERT_TRUE(accepted.value.has_value());
  EXPECT_EQ(accepted.value->canonical_uri, kUri);

  const auto refused = sign_and_verify("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->code().rfind("QUOR_TOLVANE_", 0), 0u) << refused.error->code();
}

}  // namespace
}  // namespace quor::runtime::security
