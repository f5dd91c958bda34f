// Signed ability invocation through the loaded library against the real runtime: the runtime
// accepts the envelope only when the key the bridge derives (tenant, subject, signing domain
// tag) is registered as the subject owner's node key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge_capability.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kSignedTenant = "acme";
constexpr const char* kSignedNode = "alice-laptop";
constexpr const char* kDomainTag = "quor-e2e-signing-domain-26";
constexpr const char* kOtherTag = "quor-e2e-signing-domain-XX";
constexpr const char* kUri = "tolvane:///r/org/reg/agent.alice/abilities/echo@1.0.0?tenant_id=acme";

// The Ed25519 public key whose seed is SHA-256 of "<tenant>:<subject>:<tag>", as raw bytes.
std::string derived_public_key(const std::string& tenant, const std::string& subject,
                               const std::string& tag) {
  const std::string input = tenant + ":" + subject + ":" + tag;
  unsigned char seed[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), seed);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof(seed)), EVP_PKEY_free);
  std::string out(32, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size),
      1);
  return out;
}

// Bytes as a text-format string literal body: every byte octal-escaped.
std::string octal_escaped(const std::string& bytes) {
  std::string out;
  char buffer[5];
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof(buffer), "\\%03o", c);
    out += buffer;
  }
  return out;
}

class SignedInvocation : public CapabilityBridgeTest {
 protected:
  static void SetUpTestSuite() {
    CapabilityBridgeTest::SetUpTestSuite();
    // Alice's node carries the key the bridge derives for her subject under kDomainTag.
    const std::string key =
        derived_public_key(kSignedTenant, "tolvane:org:reg:agent.alice", kDomainTag);
    const std::string request =
        encode("RegisterNodeRequest",
               std::string(R"(envelope { tenant_id: "acme" request_id: "reg-1" } )") +
                   R"(node_id: "alice-laptop" owner_id: "alice" functions: "run" )" +
                   "public_key: \"" + octal_escaped(key) + "\"");
    json registered = session_call(
        "quor_spindrel_unary_call_json",
        {{"path", "/quor.v1.ControlPlane/RegisterNode"}, {"request_base64", b64(request)}});
    ASSERT_EQ(registered["ok"], true) << registered;
    activate_through_bridge(kSignedTenant, kSignedNode, "echo", "/bin/cat");
  }

  static json invoke(const char* tag, const json& request) {
    setenv("QUOR_SPINDREL_SIGNING_DOMAIN_TAG", tag, 1);
    return session_call("quor_spindrel_invoke_ability_json", request);
  }
};

TEST_F(SignedInvocation, TheRuntimeAcceptsWhatTheBridgeSigns) {
  json answer = invoke(kDomainTag, {{"tenant_id", kSignedTenant},
                                    {"resource_uri", kUri},
                                    {"payload_json", {{"n", 1}}},
                                    {"target_node_id", kSignedNode}});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["selected_node_id"], kSignedNode);
  EXPECT_EQ(answer["result_utf8"], R"({"n":1})");
  EXPECT_EQ(answer["canonical_resource_uri"], kUri);
}

// A key derived under another domain tag, or for a subject whose owner has no node key, is not
// trusted: the runtime refuses before anything runs.
TEST_F(SignedInvocation, KeysTheRuntimeDoesNotTrustAreRefused) {
  json other_tag = invoke(kOtherTag, {{"tenant_id", kSignedTenant},
                                      {"resource_uri", kUri},
                                      {"payload_json", {{"n", 1}}},
                                      {"target_node_id", kSignedNode}});
  EXPECT_EQ(other_tag, json({{"error",
                              "Invoke failed: tolvane.public_key is not an active trusted key for "
                              "this subject (QUOR_TOLVANE_PUBLIC_KEY_UNTRUSTED)"},
                             {"ok", false}}));

  json stranger = invoke(
      kDomainTag,
      {{"tenant_id", kSignedTenant},
       {"resource_uri", "tolvane:///r/org/reg/agent.mallory/abilities/echo@1.0.0?tenant_id=acme"},
       {"payload_json", {{"n", 1}}}});
  EXPECT_EQ(stranger, json({{"error",
                             "Invoke failed: subject has no registered trusted key material in "
                             "tenant scope (QUOR_TOLVANE_SUBJECT_KEY_UNREGISTERED)"},
                            {"ok", false}}));
}

}  // namespace
}  // namespace quor::testing
