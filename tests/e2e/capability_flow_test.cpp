// The whole life of a capability through the real quor_runtime binary: a tar.gz payload
// uploaded in chunks, published, installed on a registered node with a real bootstrap command,
// activated, rolled back, re-activated, deactivated, revoked and uninstalled, with discovery and
// the capability event watch following every change.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bound_abilities.h"
#include "capability/archive_builder.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"
#include "support/stream_reader.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tenant and node for every call. The node is registered at the start of each test.
constexpr const char* kFlowTenant = "acme";
constexpr const char* kFlowNode = "node-a";

// Each test gets its own runtime process. SetUp fails with the process's stderr if it never starts
// serving, and both stubs share the process's channel.
class CapabilityFlowE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    cap_ = v1::CapabilityLifecycle::NewStub(runtime_->channel());
    control_ = v1::ControlPlane::NewStub(runtime_->channel());
  }

  // Registers with no functions and checks only the gRPC status, not the reply's error field.
  void register_node(const std::string& tenant, const std::string& node_id) {
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(node_id);
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(control_->RegisterNode(context().get(), r, &reply).ok());
  }

  // Reads the node's ability list through GetNode. It follows the install: "scan" after install,
  // empty after rollback.
  std::vector<std::string> node_abilities(const std::string& node_id) {
    v1::GetNodeRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_node_id(node_id);
    v1::GetNodeResponse reply;
    EXPECT_TRUE(control_->GetNode(context().get(), r, &reply).ok());
    return {reply.node().abilities().begin(), reply.node().abilities().end()};
  }

  // Uploads `bytes` in 64 KiB frames; the payload URI.
  std::string upload(const std::string& bytes) {
    // Goes through BoundAbilities::upload with 65536-byte parts, so a larger archive is sent as
    // several data messages with rising offsets.
    return BoundAbilities(runtime_->channel()).upload(kFlowTenant, bytes, 65536);
  }

  // Uploads `archive` and publishes it as package `id` of capability "scan", laid out as an
  // archive, with `bootstrap` as its install bootstrap command.
  v1::PublishPackageResponse publish(const std::string& id, const std::string& version,
                                     const std::string& archive, const std::string& bootstrap) {
    // The digest is taken over the same bytes that are uploaded. Every package is named "scan", so
    // the ability and discovery checks look for "scan" whatever the package id is.
    v1::PublishPackageRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_package_id(id);
    r.set_name("scan");
    r.set_version(version);
    r.set_digest(digest_of(archive));
    r.set_signature("sig-bytes");
    r.set_payload_uri(upload(archive));
    r.add_tags("vision");
    (*r.mutable_metadata())["quor.package.archive_required"] = "true";
    // An empty bootstrap leaves the metadata key out entirely, as the hostile-archive cases do.
    if (!bootstrap.empty()) {
      (*r.mutable_metadata())["quor.package.install_bootstrap_command"] = bootstrap;
    }
    v1::PublishPackageResponse reply;
    EXPECT_TRUE(cap_->PublishPackage(context().get(), r, &reply).ok());
    return reply;
  }

  v1::InstallCapabilityResponse install(const std::string& id, const std::string& version,
                                        const v1::CapabilityPackageProof& proof) {
    v1::InstallCapabilityRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_node_id(kFlowNode);
    r.mutable_package_ref()->set_package_id(id);
    r.mutable_package_ref()->set_version(version);
    *r.mutable_expected_proof() = proof;
    v1::InstallCapabilityResponse reply;
    auto ctx = context();
    // Install gets a 60-second deadline because it unpacks the archive and may run the bootstrap
    // command before it answers.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(cap_->InstallCapability(ctx.get(), r, &reply).ok());
    return reply;
  }

  static std::string digest_of(const std::string& bytes) {
    return "sha256:" + runtime::security::sha256_hex(bytes);
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::CapabilityLifecycle::Stub> cap_;
  std::unique_ptr<v1::ControlPlane::Stub> control_;
};

TEST_F(CapabilityFlowE2e, PackageLivesFromUploadToUninstall) {
  register_node(kFlowTenant, kFlowNode);
  const std::string archive =
      build_tar({file_entry("pkg/MANIFEST.json", R"({"entrypoint": "bin/run.sh"})"),
                 file_entry("pkg/bin/run.sh", "#!/bin/sh\necho ok\n")});
  // Run by sh -c, the script sees "bootstrap" as $0 and the substituted {ability_root} as $1. It
  // writes the QUOR_NODE_ID environment value into a file in that directory.
  const v1::PublishPackageResponse published =
      publish("scanner", "1.2.0", archive,
              "/bin/sh -c 'echo \"$QUOR_NODE_ID\" > \"$1/bootstrapped\"' bootstrap {ability_root}");
  ASSERT_FALSE(published.has_error()) << published.error().message();

  // The watch is opened and confirmed before installing, so the first event, "installed", is not
  // missed.
  v1::WatchCapabilityEventsRequest watch;
  *watch.mutable_envelope() = envelope(kFlowTenant);
  StreamReader<v1::WatchCapabilityEventsResponse> events(
      [&](grpc::ClientContext* c) { return cap_->WatchCapabilityEvents(c, watch); });
  ASSERT_TRUE(events.wait_open());

  const v1::InstallCapabilityResponse installed = install("scanner", "1.2.0", published.proof());
  ASSERT_FALSE(installed.has_error()) << installed.error().message();
  // Install leaves state 5, and the verified proof must serialize exactly like the published one.
  EXPECT_EQ(installed.state(), 5);
  EXPECT_EQ(installed.verified_proof().SerializeAsString(), published.proof().SerializeAsString());
  const std::string install_id = installed.install_id();
  // Installing alone already lists "scan" on the node.
  EXPECT_EQ(node_abilities(kFlowNode), std::vector<std::string>{"scan"});

  // The bootstrap ran inside the laid-out ability root with the node id in its environment.
  v1::ListNodeCapabilitiesRequest list;
  *list.mutable_envelope() = envelope(kFlowTenant);
  list.set_node_id(kFlowNode);
  v1::ListNodeCapabilitiesResponse listed;
  ASSERT_TRUE(cap_->ListNodeCapabilities(context().get(), list, &listed).ok());
  ASSERT_EQ(listed.capabilities_size(), 1);
  EXPECT_EQ(listed.capabilities(0).install_id(), install_id);
  // The ability id joins "cap-", the package id and the version: "scanner" and "1.2.0" give
  // "cap-scanner-1.2.0".
  EXPECT_EQ(listed.capabilities(0).ability_id(), "cap-scanner-1.2.0");
  const fs::path install_root = runtime_->state_dir() / "installs";
  std::vector<fs::path> marks;
  // Searches the whole install tree for bootstrap marks. Exactly one must exist, holding the node
  // id plus echo's newline, and its directory is the ability root that uninstall must remove.
  for (const auto& e : fs::recursive_directory_iterator(install_root)) {
    if (e.path().filename() == "bootstrapped") marks.push_back(e.path());
  }
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(read_file(marks[0]), std::string(kFlowNode) + "\n");
  const fs::path ability_root = marks[0].parent_path();

  // Used after install and again after rollback. Both times the reply must be state 6 with no
  // error.
  auto activate = [&] {
    v1::ActivateCapabilityRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_node_id(kFlowNode);
    r.set_install_id(install_id);
    v1::ActivateCapabilityResponse reply;
    EXPECT_TRUE(cap_->ActivateCapability(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_EQ(reply.state(), 6);
  };
  activate();

  v1::ResolveCapabilityRequest resolve;
  *resolve.mutable_envelope() = envelope(kFlowTenant);
  resolve.set_ability_name("scan");
  v1::ResolveCapabilityResponse resolved;
  // Resolving by ability name alone finds this node and this install.
  ASSERT_TRUE(cap_->ResolveCapability(context().get(), resolve, &resolved).ok());
  EXPECT_FALSE(resolved.has_error()) << resolved.error().message();
  EXPECT_EQ(resolved.node_id(), kFlowNode);
  EXPECT_EQ(resolved.install_id(), install_id);

  {
    // Rollback answers state 8 and names 1.2.0, the only version published, and afterwards the
    // node's ability list is empty.
    v1::RollbackCapabilityRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_node_id(kFlowNode);
    r.set_install_id(install_id);
    v1::RollbackCapabilityResponse reply;
    ASSERT_TRUE(cap_->RollbackCapability(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.state(), 8);
    EXPECT_EQ(reply.rolled_back_to_version(), "1.2.0");
  }
  EXPECT_TRUE(node_abilities(kFlowNode).empty());
  activate();
  {
    // Deactivation answers state 7, and revocation below answers 9.
    v1::DeactivateCapabilityRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_node_id(kFlowNode);
    r.set_install_id(install_id);
    v1::DeactivateCapabilityResponse reply;
    ASSERT_TRUE(cap_->DeactivateCapability(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.state(), 7);
  }
  {
    v1::RevokeCapabilityRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_node_id(kFlowNode);
    r.set_install_id(install_id);
    v1::RevokeCapabilityResponse reply;
    ASSERT_TRUE(cap_->RevokeCapability(context().get(), r, &reply).ok());
    EXPECT_EQ(reply.state(), 9);
  }
  {
    v1::UninstallCapabilityRequest r;
    *r.mutable_envelope() = envelope(kFlowTenant);
    r.set_node_id(kFlowNode);
    r.set_install_id(install_id);
    v1::UninstallCapabilityResponse reply;
    ASSERT_TRUE(cap_->UninstallCapability(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
  }
  // Uninstall removes the ability root found through the bootstrap mark.
  EXPECT_FALSE(fs::exists(ability_root));

  // One event per change, in call order. The last, the uninstall, keeps state 9 with
  // previous_state 9 and carries the install id as JSON detail.
  const std::vector<std::pair<std::string, int>> expected = {
      {"installed", 5},          {"ability.activated", 6},   {"ability.rolled_back", 8},
      {"ability.activated", 6},  {"ability.deactivated", 7}, {"ability.revoked", 9},
      {"ability.uninstalled", 9}};
  // Waits until at least seven events have arrived; on timeout the message shows how many did.
  ASSERT_TRUE(events.wait_for([&](const auto& items) { return items.size() >= expected.size(); }))
      << events.items().size();
  const auto items = events.items();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(items[i].event_type(), expected[i].first) << i;
    EXPECT_EQ(items[i].state(), expected[i].second) << i;
    EXPECT_EQ(items[i].install_id(), install_id) << i;
  }
  EXPECT_EQ(items.back().previous_state(), 9);
  EXPECT_EQ(items.back().detail(), R"({"install_id":")" + install_id + R"("})");
}

TEST_F(CapabilityFlowE2e, HostileArchivesAreRefusedAndNothingLandsOutsideTheInstallRoot) {
  register_node(kFlowTenant, kFlowNode);
  // Builds a link entry with no content, pointing at `target`.
  auto link = [](std::string path, TarEntry::Kind kind, std::string target) {
    return TarEntry{std::move(path), kind, "", std::move(target), 0};
  };
  std::vector<TarEntry> many;
  // 4097 empty files, one more than the limit of 4096 named in the expected message.
  for (int i = 0; i < 4097; ++i) many.push_back(file_entry("pkg/f" + std::to_string(i), ""));
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
  // Install refuses each case with its own message: a path climbing out with "..", an absolute
  // path, a symlink, a hardlink, a path that normalizes to an earlier entry, and too many entries.
  // For the links, the message reports the entry's type number.
  const Case cases[] = {
      {{file_entry("pkg/MANIFEST.json", "{}"), file_entry("../evil", "x")},
       "archive entry escapes target directory: ../evil"},
      {{file_entry("/tmp/quor-e2e-evil", "x")},
       "archive entry must not use root path: /tmp/quor-e2e-evil"},
      {{link("pkg/link", TarEntry::Kind::kSymlink, "/etc"), file_entry("pkg/link/x", "")},
       "archive entry pkg/link uses unsupported type 2"},
      {{file_entry("pkg/a", "1"), link("pkg/h", TarEntry::Kind::kHardlink, "/etc/passwd")},
       "archive entry pkg/h uses unsupported type 1"},
      {{file_entry("pkg/a", "1"), file_entry("pkg/./a", "2")},
       "archive contains duplicate entry path: pkg/a"},
      {many, "archive entry count exceeds limit (4097 > 4096)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate package id per case keeps the publishes apart. Publishing accepts every archive;
    // only install checks the layout.
    const std::string id = "hostile-" + std::to_string(n++);
    const auto published = publish(id, "1.0.0", build_tar(c.entries), "");
    ASSERT_FALSE(published.has_error()) << published.error().message();
    const auto installed = install(id, "1.0.0", published.proof());
    EXPECT_EQ(installed.error().code(), "QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR") << c.error;
    // Only the tail of the message is fixed; whatever comes before it is not checked.
    EXPECT_TRUE(installed.error().message().ends_with(c.error)) << installed.error().message();
    EXPECT_TRUE(installed.install_id().empty());
  }
  // Nothing may reach the absolute target, and no file named "evil" may appear anywhere under the
  // state directory.
  EXPECT_FALSE(fs::exists("/tmp/quor-e2e-evil"));
  for (const auto& e : fs::recursive_directory_iterator(runtime_->state_dir())) {
    EXPECT_NE(e.path().filename(), "evil") << e.path();
  }
}

}  // namespace
}  // namespace quor::testing
