#pragma once
// A session key between node-a and node-b of `tenant`, negotiated with the runtime over gRPC the
// way a client does it: the key that encrypted arguments and results travel under.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "quor/v1/identity.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "services/identity/session_keys.h"
#include "support/e2e_calls.h"

namespace quor::testing {

struct SessionKey {
  std::string id;
  std::string key;
};

// Fails the calling test (use under ASSERT_NO_FATAL_FAILURE) when the runtime refuses.
inline void negotiate_session_key(const std::shared_ptr<grpc::Channel>& channel,
                                  const std::string& tenant, SessionKey* out) {
  auto identity = v1::Identity::NewStub(channel);
  const auto initiator = runtime::security::x25519_generate();
  v1::NegotiateSessionKeyRequest negotiate;
  *negotiate.mutable_envelope() = envelope(tenant);
  negotiate.set_initiator_node_id("node-a");
  negotiate.set_peer_node_id("node-b");
  negotiate.set_ephemeral_public(initiator.public_key);
  v1::NegotiateSessionKeyResponse negotiated;
  ASSERT_TRUE(identity->NegotiateSessionKey(context().get(), negotiate, &negotiated).ok());
  ASSERT_FALSE(negotiated.has_error()) << negotiated.error().message();
  const auto shared =
      runtime::security::x25519(initiator.private_key, negotiated.responder_ephemeral_public());
  ASSERT_TRUE(shared);
  const auto digest =
      runtime::security::sha256(*shared + std::string(runtime::identity::kSessionKeyLabel));
  out->id = negotiated.session_key_id();
  out->key.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace quor::testing
