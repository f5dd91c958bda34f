// InstallCapability through the real quor_runtime binary: what it answers before any package is
// published, that a refused install lays nothing out on disk, and that a package whose gzip
// stream is damaged is refused rather than kept as a raw payload.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bound_abilities.h"
#include "capability/archive_builder.h"
#include "quor/v1/capability.grpc.pb.h"
#include "runtime/security/crypto.h"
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

// Whether any file named `name` lies below `root`.
bool tree_holds(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() == name) return true;
  }
  return false;
}

TEST(CapabilityInstallE2e, DamagedGzipPackagesAreRefusedWhateverTheirSize) {
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  auto cap = v1::CapabilityLifecycle::NewStub(runtime->channel());
  BoundAbilities abilities(runtime->channel());
  const std::string tenant = "acme";
  abilities.register_node(tenant, "node-1");

  // Publishes `payload` as package `id` and installs it on node-1.
  auto install = [&](const std::string& id, const std::string& payload, bool archive_required) {
    v1::PublishPackageRequest publish;
    *publish.mutable_envelope() = envelope(tenant);
    publish.set_package_id(id);
    publish.set_name("ability-" + id);
    publish.set_version("1.0.0");
    publish.set_digest("sha256:" + runtime::security::sha256_hex(payload));
    publish.set_signature("sig-bytes");
    publish.set_payload_uri(abilities.upload(tenant, payload));
    if (archive_required) (*publish.mutable_metadata())["quor.package.archive_required"] = "true";
    v1::PublishPackageResponse published;
    EXPECT_TRUE(cap->PublishPackage(context().get(), publish, &published).ok());
    EXPECT_FALSE(published.has_error()) << published.error().message();

    v1::InstallCapabilityRequest request;
    *request.mutable_envelope() = envelope(tenant);
    request.set_node_id("node-1");
    request.mutable_package_ref()->set_package_id(id);
    request.mutable_package_ref()->set_version("1.0.0");
    *request.mutable_expected_proof() = published.proof();
    v1::InstallCapabilityResponse reply;
    auto ctx = context();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(cap->InstallCapability(ctx.get(), request, &reply).ok());
    return reply;
  };

  const std::string packages[] = {noise_package(8, 4096), noise_package(64, 4096)};
  // The same packages whole are unpacked.
  const auto whole = install("whole", packages[0], false);
  ASSERT_FALSE(whole.has_error()) << whole.error().message();
  EXPECT_TRUE(tree_holds(runtime->state_dir(), "MANIFEST.json"));

  const std::pair<GzipDamage, std::string> damages[] = {
      {GzipDamage::kCut, "truncated gzip input"},
      {GzipDamage::kTrailerCut, "truncated gzip input"},
      {GzipDamage::kCrc, "gzip decompression failed: incorrect data check"},
  };
  int n = 0;
  for (const std::string& package : packages) {
    for (const auto& [damage, text] : damages) {
      for (const bool archive_required : {false, true}) {
        const std::string id = "damaged-" + std::to_string(++n);
        SCOPED_TRACE(id + (archive_required ? " (archive required)" : ""));
        const auto reply = install(id, damage_gzip(package, damage), archive_required);
        EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR");
        EXPECT_EQ(reply.error().message(), "failed to inspect archive entry: " + text);
        EXPECT_EQ(reply.install_id(), "");
      }
    }
  }
  EXPECT_FALSE(tree_holds(runtime->state_dir(), "payload.bin"));
}

}  // namespace
}  // namespace quor::testing
