// InstallCapability through the real quor_runtime binary: what it answers before any package is
// published, that a refused install lays nothing out on disk, that a package whose gzip stream
// is damaged is refused rather than kept as a raw payload, that a package within the archive
// limits is laid out whatever room its headers take, and that a package bomb is refused at the
// decompression bound or abandoned with its call, leaving nothing behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bound_abilities.h"
#include "capability/archive_builder.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/observe.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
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

// The first file named `name` below `root`; empty when there is none.
fs::path file_below(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return {};
}

// Whether any file named `name` lies below `root`.
bool tree_holds(const fs::path& root, const std::string& name) {
  return !file_below(root, name).empty();
}

// A tenant's node and the packages published for it, each uploaded in frames of 1 MiB.
class PackageInstalls {
 public:
  explicit PackageInstalls(RuntimeProcess& runtime)
      : runtime_(runtime),
        cap_(v1::CapabilityLifecycle::NewStub(runtime.channel())),
        abilities_(runtime.channel()) {
    abilities_.register_node(kTenant, kNode);
  }

  // Publishes `payload` as package `id`, to be laid out as an archive when `archive_required`;
  // the request that installs it on the node.
  v1::InstallCapabilityRequest publish(const std::string& id, const std::string& payload,
                                       bool archive_required = false) {
    v1::PublishPackageRequest publish;
    *publish.mutable_envelope() = envelope(kTenant);
    publish.set_package_id(id);
    publish.set_name("ability-" + id);
    publish.set_version("1.0.0");
    publish.set_digest("sha256:" + runtime::security::sha256_hex(payload));
    publish.set_signature("sig-bytes");
    publish.set_payload_uri(abilities_.upload(kTenant, payload, 1 << 20));
    if (archive_required) (*publish.mutable_metadata())["quor.package.archive_required"] = "true";
    v1::PublishPackageResponse published;
    EXPECT_TRUE(cap_->PublishPackage(context().get(), publish, &published).ok());
    EXPECT_FALSE(published.has_error()) << published.error().message();

    v1::InstallCapabilityRequest request;
    *request.mutable_envelope() = envelope(kTenant);
    request.set_node_id(kNode);
    request.mutable_package_ref()->set_package_id(id);
    request.mutable_package_ref()->set_version("1.0.0");
    *request.mutable_expected_proof() = published.proof();
    return request;
  }

  grpc::Status install(const v1::InstallCapabilityRequest& request,
                       std::chrono::milliseconds deadline, v1::InstallCapabilityResponse& reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return cap_->InstallCapability(&ctx, request, &reply);
  }

  // Publishes `payload` as package `id` and installs it on the node; the call itself must succeed.
  v1::InstallCapabilityResponse publish_and_install(const std::string& id,
                                                    const std::string& payload,
                                                    bool archive_required = false) {
    v1::InstallCapabilityResponse reply;
    const grpc::Status status =
        install(publish(id, payload, archive_required), std::chrono::seconds(60), reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  std::vector<v1::NodeCapabilityEntry> node_capabilities() {
    v1::ListNodeCapabilitiesRequest list;
    *list.mutable_envelope() = envelope(kTenant);
    list.set_node_id(kNode);
    v1::ListNodeCapabilitiesResponse listed;
    EXPECT_TRUE(cap_->ListNodeCapabilities(context().get(), list, &listed).ok());
    EXPECT_FALSE(listed.has_error()) << listed.error().message();
    return {listed.capabilities().begin(), listed.capabilities().end()};
  }

  // Whether any package copy lies below the install root: in a staging directory being filled,
  // or in a laid-out tree.
  bool any_tree() const { return tree_holds(runtime_.state_dir() / "installs", "package.tar.gz"); }

  static constexpr const char* kTenant = "acme";
  static constexpr const char* kNode = "node-1";

 private:
  RuntimeProcess& runtime_;
  std::unique_ptr<v1::CapabilityLifecycle::Stub> cap_;
  BoundAbilities abilities_;
};

TEST(CapabilityInstallE2e, DamagedGzipPackagesAreRefusedWhateverTheirSize) {
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  PackageInstalls installs(*runtime);

  const std::string packages[] = {noise_package(8, 4096), noise_package(64, 4096)};
  // The same packages whole are unpacked.
  const auto whole = installs.publish_and_install("whole", packages[0]);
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
        const auto reply =
            installs.publish_and_install(id, damage_gzip(package, damage), archive_required);
        EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR");
        EXPECT_EQ(reply.error().message(), "failed to inspect archive entry: " + text);
        EXPECT_EQ(reply.install_id(), "");
      }
    }
  }
  EXPECT_FALSE(tree_holds(runtime->state_dir(), "payload.bin"));
}

RuntimeOptions archive_byte_limit(const std::string& bytes) {
  RuntimeOptions options;
  options.env["QUOR_CAPABILITY_MAX_ARCHIVE_BYTES"] = bytes;
  return options;
}

// Top directories and pax comments count as no entry: under a 1 MiB byte limit, packages of
// 1 MiB of files whose headers take more room than that are laid out byte for byte.
TEST(CapabilityInstallE2e, PackagesWithinTheArchiveLimitsInstallWhateverTheirHeaders) {
  auto runtime = RuntimeProcess::start(archive_byte_limit("1048576"));
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  PackageInstalls installs(*runtime);
  const std::string mib = noise_bytes(1 << 20, 1);
  const std::string half_a = noise_bytes(512 << 10, 2);
  const std::string half_b = noise_bytes(512 << 10, 3);
  struct Case {
    const char* id;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const Case cases[] = {
      {"top-directories", top_directories_then_file(3000, "data.bin", mib), {{"data.bin", mib}}},
      {"pax-comments",
       pax_comments_then_files({{"a.bin", half_a}, {"b.bin", half_b}}, 700 << 10),
       {{"a.bin", half_a}, {"b.bin", half_b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto reply = installs.publish_and_install(c.id, c.payload);
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_NE(reply.install_id(), "");
    for (const auto& [name, data] : c.files) {
      const fs::path laid_out = file_below(runtime->state_dir() / "installs", name);
      ASSERT_FALSE(laid_out.empty()) << name;
      EXPECT_TRUE(read_file(laid_out) == data) << name;
    }
  }
}

// Zeros after the archive's end are read no more than 1 MiB past it, and a run of headers that
// never ends no further than the bound the limits fix; the refusal names both figures.
TEST(CapabilityInstallE2e, ABombIsRefusedAtTheDecompressionBound) {
  auto runtime = RuntimeProcess::start(archive_byte_limit("1048576"));
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  PackageInstalls installs(*runtime);
  const std::uint64_t tar_bytes =
      build_tar({file_entry("hello.txt", "hello")}, Compression::kNone).size();
  // 1 MiB of file bytes, 16 KiB for each of 4096 entries and one more, 1 MiB after the end.
  const std::uint64_t limits_bound = (1 << 20) + 4097 * (16 << 10) + (1 << 20);
  struct Case {
    const char* id;
    std::string payload;
    std::uint64_t bound;
  };
  const Case cases[] = {
      // One 5-byte file, then 256 MiB of zeros after the archive's end: 0.3 MB on the wire.
      {"zero-tail", zero_tail_package(256ull << 20), tar_bytes + (1 << 20)},
      // 128 MiB of "./" headers and no end marker: 0.6 MB on the wire.
      {"top-directory-run", top_directory_run(256 << 10), limits_bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto reply = installs.publish_and_install(c.id, c.payload);
    EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR");
    EXPECT_EQ(reply.error().message(), "archive decompressed bytes exceed limit (" +
                                           std::to_string(c.bound + 1) + " > " +
                                           std::to_string(c.bound) + ")");
    EXPECT_EQ(reply.install_id(), "");
  }
  EXPECT_TRUE(installs.node_capabilities().empty());
}

// The caller gives up after a second on a package whose stream the limits allow but that takes
// seconds to read: the layout stops with the call, and neither a tree nor an install stays.
TEST(CapabilityInstallE2e, AnInstallWhoseCallEndsLeavesNothing) {
  auto runtime = RuntimeProcess::start(archive_byte_limit("8589934592"));
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  PackageInstalls installs(*runtime);
  // One file of 4 GiB of zeros: 4 MB on the wire.
  const auto request = installs.publish("bomb", zero_file_package(4ull << 30));

  auto installing = std::async(std::launch::async, [&] {
    v1::InstallCapabilityResponse reply;
    return installs.install(request, std::chrono::seconds(1), reply).error_code();
  });
  // Cheap calls are answered meanwhile.
  auto observe = v1::Observe::NewStub(runtime->channel());
  for (int i = 0; i < 3; ++i) {
    v1::HealthResponse health;
    EXPECT_TRUE(observe->Health(context().get(), v1::HealthRequest(), &health).ok());
  }
  EXPECT_EQ(installing.get(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // The layout's work ends at its next block; give a loaded machine time to get there.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (installs.any_tree() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(installs.any_tree());
  EXPECT_TRUE(installs.node_capabilities().empty());
}

}  // namespace
}  // namespace quor::testing
