#pragma once
// Test-side signer of invocation envelopes: builds the eight "tolvane." entries the way a signing
// client does, with a real Ed25519 key, and registers the key on a node so that it is trusted.

#include <cstdint>
#include <map>
#include <string>

#include "runtime/security/crypto.h"
#include "runtime/security/envelope.h"
#include "runtime/security/resource_uri.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"
#include "support/node_records.h"

namespace quor::testing {

struct SignedRequest {
  std::string tenant = "t1";
  std::string owner = "owner1";
  std::string request_id = "req-1";
  std::string uri = "tolvane:///r/org/reg/agent.owner1/abilities/echo@1.0?tenant_id=t1";
  std::string subject = "tolvane:org:reg:agent.owner1";
  std::string arguments = R"({"text":"hi"})";
  std::int64_t issued_at = 0;
  std::string nonce;    // base64url of 16 random bytes when empty
  std::string version;  // no "tolvane.envelope_version" entry when empty
};

class EnvelopeSigner {
 public:
  EnvelopeSigner() : key_(runtime::security::ed25519_generate()) {}

  const runtime::security::KeyPair& key() const { return key_; }

  // Registers node `node_id` of `tenant` and `owner` with this signer's key as active version 1.
  void register_node(runtime::RuntimeState& state, const std::string& node_id,
                     const std::string& tenant, const std::string& owner,
                     std::int32_t key_state = 1, const std::string& algorithm = "Ed25519") const {
    put_node(state, {.id = node_id, .tenant = tenant, .owner = owner});
    v1::NodeKey node_key;
    node_key.set_key_id(runtime::security::sha256_hex(key_.public_key));
    node_key.set_algorithm(algorithm);
    node_key.set_key_version(1);
    node_key.set_state(key_state);
    state.identity->node_keys.insert_or_assign(node_id, {node_key});
    state.identity->subject_keys.insert_or_assign(node_id, {{algorithm, key_.public_key, 1}});
  }

  // The metadata entries of `request`, signed over its canonical signing text.
  std::map<std::string, std::string> sign(const SignedRequest& request) const {
    std::string nonce = request.nonce;
    if (nonce.empty())
      nonce = runtime::security::base64url_encode(*runtime::security::random_bytes(16));
    const std::string payload_hash = runtime::security::sha256_hex(request.arguments);
    auto resource =
        runtime::security::check_resource_uri(request.uri, request.tenant, request.subject);
    const std::string issued = std::to_string(request.issued_at);
    const std::string text = runtime::security::canonical_signing_string(
        {request.version.empty() ? std::string_view("1") : std::string_view(request.version),
         request.request_id, request.subject, resource.value.tenant_id,
         resource.value.canonical_uri, issued, nonce, payload_hash});
    std::map<std::string, std::string> entries = {
        {"tolvane.resource_uri", request.uri},
        {"tolvane.subject_id", request.subject},
        {"tolvane.issued_at_unix_ms", issued},
        {"tolvane.nonce", nonce},
        {"tolvane.payload_sha256", payload_hash},
        {"tolvane.signature", runtime::security::base64url_encode(
                                  runtime::security::ed25519_sign(key_.private_key, text))},
        {"tolvane.public_key", runtime::security::base64url_encode(key_.public_key)},
    };
    if (!request.version.empty()) entries["tolvane.envelope_version"] = request.version;
    return entries;
  }

 private:
  runtime::security::KeyPair key_;
};

}  // namespace quor::testing
