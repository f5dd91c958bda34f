// InstallCapability through the real quor_runtime binary: what it answers before any package is
// published, and that a refused install lays nothing out on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quor/v1/capability.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

TEST(CapabilityInstallE2e, RefusalsBeforeAnyPackageIsPublished) {
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  auto stub = v1::CapabilityLifecycle::NewStub(runtime->channel());

  struct Case {
    const char* label;
    std::string tenant;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"no tenant", "", "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"malformed tenant", "a:b", "QUOR_INVALID_TENANT",
       "tenant_id contains reserved delimiter ':'"},
      {"unknown package", "acme", "QUOR_PACKAGE_NOT_FOUND", "package not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    v1::InstallCapabilityRequest request;
    if (!c.tenant.empty()) *request.mutable_envelope() = envelope(c.tenant);
    request.set_node_id("node-1");
    request.mutable_package_ref()->set_package_id("pkg.camera");
    request.mutable_package_ref()->set_version("1.0.0");
    v1::InstallCapabilityResponse reply;
    const grpc::Status status = stub->InstallCapability(context().get(), request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.header().status(), "completed");
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_FALSE(reply.error().retryable());
    EXPECT_EQ(reply.install_id(), "");
    EXPECT_EQ(reply.state(), 0);
    EXPECT_FALSE(reply.has_verified_proof());
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(runtime->state_dir() / "installs", ec));
}

}  // namespace
}  // namespace quor::testing
