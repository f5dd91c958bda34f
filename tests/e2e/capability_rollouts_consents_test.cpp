// Rollouts, consents and capability discovery of the real quor_runtime binary through typed gRPC
// calls, with nodes registered and deregistered through its ControlPlane.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

// Fixture whose SetUp starts a new runtime process for each test and waits until it serves. Both
// stubs share that runtime's channel, so a node registered through ControlPlane is the one later
// CapabilityLifecycle calls name.
class CapabilityE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    // A fatal failure in SetUp skips the test body. The runtime's stderr is printed to show why it
    // never came to serve.
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    nodes_ = v1::ControlPlane::NewStub(runtime_->channel());
    capability_ = v1::CapabilityLifecycle::NewStub(runtime_->channel());
  }

  // Registers `id` under `tenant`. The test fails if the transport fails or the reply carries an
  // error. The ASSERTs return only from this void helper, so the caller's test body keeps running
  // after a failure.
  void register_node(const std::string& tenant, const std::string& id) {
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(id);
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(nodes_->RegisterNode(context().get(), r, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  // The counterpart of register_node, with the same failure rules. It is used to show what
  // consents do once their node has gone.
  void deregister_node(const std::string& tenant, const std::string& id) {
    v1::DeregisterNodeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(id);
    v1::DeregisterNodeResponse reply;
    ASSERT_TRUE(nodes_->DeregisterNode(context().get(), r, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  // One unary CapabilityLifecycle call as `tenant`; the call itself must succeed.
  template <typename Request, typename Reply>
  Reply call(grpc::Status (v1::CapabilityLifecycle::Stub::*method)(grpc::ClientContext*,
                                                                   const Request&, Reply*),
             const std::string& tenant,
             std::type_identity_t<std::function<void(Request&)>> fill = {}) {
    Request r;
    *r.mutable_envelope() = envelope(tenant);
    // Without `fill` the request carries only the envelope, as the bare ListConsents and anonymous
    // QueryCapabilities calls rely on.
    if (fill) fill(r);
    Reply reply;
    // Calls the chosen stub method through its member pointer. Request and Reply are deduced from
    // that pointer, so one helper serves every unary method.
    const grpc::Status status = ((*capability_).*method)(context().get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // Replies that carry a domain error, such as QUOR_FORBIDDEN_TENANT_SCOPE, are still expected
    // to report header status "completed". The tests therefore check errors in the reply body,
    // never in the gRPC status.
    EXPECT_EQ(reply.header().status(), "completed");
    return reply;
  }

  // Destroyed last, since members are destroyed in reverse order: both stubs go before the runtime
  // process they talk to.
  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::ControlPlane::Stub> nodes_;
  std::unique_ptr<v1::CapabilityLifecycle::Stub> capability_;
};

using Stub = v1::CapabilityLifecycle::Stub;

TEST_F(CapabilityE2e, RolloutMovesThroughItsStatesForItsTenantOnly) {
  // The package id was never published, yet creation succeeds with no error. Creating a rollout
  // does not make the package exist.
  const auto created = call(&Stub::CreateRollout, "acme", [](v1::CreateRolloutRequest& r) {
    r.mutable_package_ref()->set_package_id("never-published");
    r.add_stages()->set_stage_name("blue");
    r.add_stages()->set_stage_name("green");
  });
  ASSERT_FALSE(created.has_error());
  EXPECT_EQ(created.state(), "planned");
  const std::string id = created.rollout_id();
  // rfind with position 0 can only match at the start, so comparing with 0 is a starts-with check
  // for the "rollout-" prefix.
  EXPECT_EQ(id.rfind("rollout-", 0), 0u) << id;
  // A generic lambda, so the same filler sets rollout_id on the Get, Pause, Resume and Abort
  // requests alike.
  auto with_id = [&id](auto& r) { r.set_rollout_id(id); };

  const auto got = call(&Stub::GetRollout, "acme", with_id);
  EXPECT_EQ(got.state(), "planned");
  ASSERT_TRUE(got.has_current_stage());
  // The current stage of a planned rollout is "blue", the first of the two stages added at
  // creation.
  EXPECT_EQ(got.current_stage().stage_name(), "blue");

  EXPECT_EQ(call(&Stub::PauseRollout, "acme", with_id).state(), "paused");
  EXPECT_EQ(call(&Stub::ResumeRollout, "acme", with_id).state(), "running");
  const auto aborted = call(&Stub::AbortRollout, "acme", with_id);
  EXPECT_FALSE(aborted.has_error());
  EXPECT_EQ(aborted.state(), "aborted");
  EXPECT_EQ(aborted.rolled_back_count(), 0);

  // The rollout is already aborted, but another tenant's resume is refused on tenant scope with an
  // empty state. The GetRollout that follows shows the refusal changed nothing.
  const auto theirs = call(&Stub::ResumeRollout, "globex", with_id);
  EXPECT_EQ(theirs.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_TRUE(theirs.state().empty());
  EXPECT_EQ(call(&Stub::GetRollout, "acme", with_id).state(), "aborted");

  // An id with the right prefix that was never issued gives QUOR_ROLLOUT_NOT_FOUND and leaves
  // current_stage unset.
  const auto unknown =
      call(&Stub::GetRollout, "acme", [](auto& r) { r.set_rollout_id("rollout-none"); });
  EXPECT_EQ(unknown.error().code(), "QUOR_ROLLOUT_NOT_FOUND");
  EXPECT_EQ(unknown.error().message(), "rollout not found");
  EXPECT_FALSE(unknown.has_current_stage());
}

TEST_F(CapabilityE2e, ConsentsFollowTheirNodesTenant) {
  register_node("acme", "cam-1");
  register_node("globex", "g-1");

  const auto granted = call(&Stub::GrantConsent, "acme", [](v1::GrantConsentRequest& r) {
    r.set_node_id("cam-1");
    r.set_ability_name("camera");
    r.set_scope("capture");
    r.set_granted_by("operator");
  });
  ASSERT_FALSE(granted.has_error()) << granted.error().message();
  // The request sets no expiry, and the grant reports 3600 seconds.
  EXPECT_EQ(granted.expires_in_seconds(), 3600);
  const std::string id = granted.consent_id();
  EXPECT_EQ(id.rfind("consent-", 0), 0u) << id;

  // Only node_id is set here. The tenant-scope refusal comes back even though ability, scope and
  // grantor are empty.
  const auto on_theirs = call(&Stub::GrantConsent, "acme", [](auto& r) { r.set_node_id("g-1"); });
  EXPECT_EQ(on_theirs.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  const auto on_unknown =
      call(&Stub::GrantConsent, "acme", [](auto& r) { r.set_node_id("nowhere"); });
  EXPECT_EQ(on_unknown.error().code(), "QUOR_NODE_NOT_FOUND");

  auto listed = call(&Stub::ListConsents, "acme");
  ASSERT_EQ(listed.consents_size(), 1);
  EXPECT_EQ(listed.consents(0).consent_id(), id);
  EXPECT_EQ(listed.consents(0).node_id(), "cam-1");
  // 3600 seconds × 1000 = 3,600,000 ms, so the listed expiry is exactly the grant time plus the
  // reported lifetime.
  EXPECT_EQ(listed.consents(0).expires_at_unix_ms(),
            listed.consents(0).granted_at_unix_ms() + 3'600'000);
  EXPECT_TRUE(listed.consents(0).active());
  EXPECT_EQ(call(&Stub::ListConsents, "globex").consents_size(), 0);
  // Naming acme's node explicitly still gives globex nothing. The node filter cannot reach across
  // tenants.
  EXPECT_EQ(
      call(&Stub::ListConsents, "globex", [](auto& r) { r.set_node_id("cam-1"); }).consents_size(),
      0);

  auto with_id = [&id](auto& r) { r.set_consent_id(id); };
  // Another tenant cannot revoke the consent. The acme revoke that follows still succeeds, so the
  // failed attempt did not consume it.
  EXPECT_EQ(call(&Stub::RevokeConsent, "globex", with_id).error().code(),
            "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_FALSE(call(&Stub::RevokeConsent, "acme", with_id).has_error());
  listed = call(&Stub::ListConsents, "acme", [](auto& r) { r.set_node_id("cam-1"); });
  ASSERT_EQ(listed.consents_size(), 1);
  // A revoked consent stays listed for its node and is marked inactive, not removed.
  EXPECT_FALSE(listed.consents(0).active());

  // Once its node is gone the consent is hidden, and revoking it still succeeds.
  deregister_node("acme", "cam-1");
  EXPECT_EQ(call(&Stub::ListConsents, "acme").consents_size(), 0);
  EXPECT_FALSE(call(&Stub::RevokeConsent, "acme", with_id).has_error());
}

TEST_F(CapabilityE2e, DiscoveryWithoutInstalls) {
  register_node("acme", "cam-1");
  register_node("globex", "g-1");

  const auto query = call(&Stub::QueryCapabilities, "acme", [](v1::QueryCapabilitiesRequest& r) {
    r.set_name_pattern("*");
    (*r.mutable_label_selector())["zone"] = "eu";
  });
  EXPECT_FALSE(query.has_error());
  // Two nodes are registered, but nothing is installed, so even a "*" pattern matches no
  // capability.
  EXPECT_EQ(query.capabilities_size(), 0);

  const auto resolved = call(&Stub::ResolveCapability, "acme",
                             [](v1::ResolveCapabilityRequest& r) { r.set_ability_name("camera"); });
  EXPECT_EQ(resolved.error().code(), "QUOR_CAPABILITY_NOT_RESOLVED");
  EXPECT_EQ(resolved.error().message(), "no active capability matched");
  // The unresolved lookup is flagged retryable and names no node.
  EXPECT_TRUE(resolved.error().retryable());
  EXPECT_TRUE(resolved.node_id().empty());

  const auto mine =
      call(&Stub::ListNodeCapabilities, "acme", [](v1::ListNodeCapabilitiesRequest& r) {
        r.set_node_id("cam-1");
        // Filters on two numeric capability states; with no installs the owning tenant's listing
        // is empty.
        r.add_filter_states(6);
        r.add_filter_states(7);
      });
  EXPECT_FALSE(mine.has_error());
  EXPECT_EQ(mine.capabilities_size(), 0);
  const auto theirs =
      call(&Stub::ListNodeCapabilities, "acme", [](auto& r) { r.set_node_id("g-1"); });
  // Listing another tenant's node is refused on scope, not answered with an empty list.
  EXPECT_EQ(theirs.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");

  // With an empty tenant and no filler, the call is expected to be refused as unauthenticated in
  // the reply's error.
  const auto anonymous = call(&Stub::QueryCapabilities, "");
  EXPECT_EQ(anonymous.error().code(), "QUOR_UNAUTHENTICATED");
}

}  // namespace
}  // namespace quor::testing
