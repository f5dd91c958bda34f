// The install methods of quor.v1.CapabilityLifecycle on the real quor_runtime binary, through
// typed gRPC calls, as far as they need no install: transitions and uninstall of an unknown
// install, their tenant refusal, and the refusals of WatchCapabilityEvents when it opens.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

using namespace std::chrono_literals;

class CapabilityInstallsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    // A fatal assertion in SetUp ends SetUp early, and gtest then skips the test body. A runtime
    // that never serves is therefore reported here with its stderr, instead of as a failure in the
    // first call.
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    stub_ = v1::CapabilityLifecycle::NewStub(runtime_->channel());
  }

  // Registers the node through ControlPlane, so that `tenant` owns it. WatchOpeningRefusals relies
  // on this ownership: a watch from another tenant on that node is refused for scope, not left
  // open as it is for an unregistered node.
  void register_node(const std::string& tenant, const std::string& node_id) {
    auto control = v1::ControlPlane::NewStub(runtime_->channel());
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(node_id);
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(control->RegisterNode(context().get(), r, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  std::unique_ptr<StreamReader<v1::WatchCapabilityEventsResponse>> watch(
      const std::string& tenant, const std::string& node_id) {
    v1::WatchCapabilityEventsRequest r;
    // An empty tenant leaves the envelope unset, so the server sees no tenant at all rather than
    // an empty one.
    if (!tenant.empty()) *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(node_id);
    // The StreamReader opens the stream itself through this lambda, with a context it supplies,
    // and collects the items and the final status.
    return std::make_unique<StreamReader<v1::WatchCapabilityEventsResponse>>(
        [&](grpc::ClientContext* ctx) { return stub_->WatchCapabilityEvents(ctx, r); });
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::CapabilityLifecycle::Stub> stub_;
};

// The header status and error code of one call naming install `install_id` on node n1.
struct Answer {
  std::string status;
  std::string code;
};

// Turns a stub member pointer into one callable type, so five methods with different request and
// reply types can share one loop. It requires every Request to have envelope, node_id and
// install_id, and every Reply to have header and error.
template <typename Request, typename Reply>
std::function<Answer(v1::CapabilityLifecycle::Stub&, const std::string&)> method(grpc::Status (
    v1::CapabilityLifecycle::Stub::*call)(grpc::ClientContext*, const Request&, Reply*)) {
  return [call](v1::CapabilityLifecycle::Stub& stub, const std::string& tenant) {
    Request r;
    if (!tenant.empty()) *r.mutable_envelope() = envelope(tenant);
    r.set_node_id("n1");
    r.set_install_id("install-unknown");
    Reply reply;
    // The transport status must be OK for both unknown installs and missing tenants; these
    // refusals arrive only in the reply's error.
    const grpc::Status status = (stub.*call)(context().get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return Answer{reply.header().status(), reply.error().code()};
  };
}

// Each method is called twice. Tenant "acme" gets QUOR_INSTALL_NOT_FOUND and no tenant gets
// QUOR_UNAUTHENTICATED, both with header status "completed".
TEST_F(CapabilityInstallsE2e, UnknownInstallIsNotFoundAndATenantIsRequired) {
  using Stub = v1::CapabilityLifecycle::Stub;
  const std::vector<std::pair<std::string, std::function<Answer(Stub&, const std::string&)>>>
      methods = {
          {"ActivateCapability", method(&Stub::ActivateCapability)},
          {"DeactivateCapability", method(&Stub::DeactivateCapability)},
          {"RollbackCapability", method(&Stub::RollbackCapability)},
          {"RevokeCapability", method(&Stub::RevokeCapability)},
          {"UninstallCapability", method(&Stub::UninstallCapability)},
      };
  for (const auto& [name, call] : methods) {
    SCOPED_TRACE(name);
    const Answer unknown = call(*stub_, "acme");
    EXPECT_EQ(unknown.status, "completed");
    EXPECT_EQ(unknown.code, "QUOR_INSTALL_NOT_FOUND");
    const Answer anonymous = call(*stub_, "");
    EXPECT_EQ(anonymous.status, "completed");
    EXPECT_EQ(anonymous.code, "QUOR_UNAUTHENTICATED");
  }
}

TEST_F(CapabilityInstallsE2e, WatchOpeningRefusals) {
  register_node("globex", "g-1");

  // Unlike the unary methods, a refused watch ends the stream with a gRPC status code, not an
  // error field in an item.
  auto anonymous = watch("", "");
  const auto unauthenticated = anonymous->wait_status();
  ASSERT_TRUE(unauthenticated.has_value());
  EXPECT_EQ(unauthenticated->error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(unauthenticated->error_message(), "tenant_id is required in envelope");
  EXPECT_TRUE(anonymous->items().empty());

  // Tenant "acme" names node g-1, which globex registered above, so the scope check refuses the
  // watch.
  auto foreign = watch("acme", "g-1");
  const auto denied = foreign->wait_status();
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied->error_message(), "resource tenant scope mismatch");

  // The owner's own watch, and one naming a node nobody registered, stay open.
  auto own = watch("globex", "g-1");
  auto unknown = watch("acme", "not-yet");
  // Seeing no status within 300 ms is taken to mean the stream is still open. A refusal arriving
  // later than that would go unseen.
  EXPECT_FALSE(own->wait_status(300ms).has_value());
  EXPECT_FALSE(unknown->wait_status(300ms).has_value());
}

}  // namespace
}  // namespace quor::testing
