#pragma once
// A runtime state ready for installs, set up straight in the registries: a published package
// whose proof matches a real payload file (a tar.gz by default) in a private store folder, the
// node it goes to, and the payload record. Tests change any of these before they install.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capability/archive_builder.h"
#include "capability/layout_fixture.h"
#include "quor/v1/capability.pb.h"
#include "runtime/sync/broadcast.h"
#include "services/capability/capability_state.h"
#include "services/capability/install_pipeline.h"
#include "services/capability/package_materialise.h"
#include "services/capability/tree_digest.h"
#include "services/payload_transfer/payload_transfer_state.h"
#include "support/envelopes.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::testing {

inline constexpr const char* kInstallTenant = "acme";
inline constexpr const char* kInstallNode = "node-1";
inline constexpr const char* kInstallPackageId = "pkg.camera";
inline constexpr const char* kInstallVersion = "1.2.0";
inline constexpr const char* kInstallPayloadUri = "quor://payloads/payload-0001";

// A package archive with a manifest and an entry file below one top directory. Built once: the
// gzip header records the time of writing, so two builds can differ.
inline const std::string& camera_archive() {
  static const std::string bytes = build_tar(
      {dir_entry("pkg/"), file_entry("pkg/MANIFEST.json", R"({"entrypoint": "bin/run.sh"})"),
       file_entry("pkg/bin/run.sh", "#!/bin/sh\necho ok\n")});
  return bytes;
}

inline runtime::RuntimeConfig install_config(const std::filesystem::path& scratch) {
  runtime::RuntimeConfig config;
  config.folders.ability_install_base = {scratch / "installs", false};
  config.folders.payload_store_base = {scratch / "payloads", false};
  return config;
}

class InstallTest : public ::testing::Test {
 protected:
  // Children are started by the installs; the runtime ignores SIGPIPE the same way.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  InstallTest() { publish(camera_archive()); }

  // Starts over with a state built from `config` and publishes the package again.
  void use_config(runtime::RuntimeConfig config) {
    fixture_ = std::make_unique<StateFixture>(std::move(config));
    publish(camera_archive());
  }

  const runtime::RuntimeContext& ctx() { return fixture_->ctx; }
  runtime::RuntimeState& st() { return fixture_->state(); }
  runtime::capability::CapabilityState& cap() { return *fixture_->state().capability; }
  const std::filesystem::path& install_root() { return st().ability_install_root; }

  // Stores `payload` as the payload file and publishes the package for it, with `metadata`;
  // replaces what an earlier call published. The node is registered to the tenant.
  void publish(const std::string& payload, std::map<std::string, std::string> metadata = {}) {
    payload_file_ = st().payload_store_dir / "payload-0001.bin";
    write_bytes(payload_file_, payload);
    const std::string digest = "sha256:" + sha256sum_of_file(payload_file_);
    const auto size = static_cast<std::int64_t>(payload.size());

    auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
    descriptor->set_ability_id("ability-camera");
    descriptor->set_name("camera");
    descriptor->set_version(kInstallVersion);
    descriptor->add_tags("vision");
    descriptor->add_tags("beta");
    descriptor->set_signature(std::string("signature\0bytes", 15));

    namespace cap = runtime::capability;
    package_ = cap::CapabilityPackage{};
    package_.tenant_id = kInstallTenant;
    package_.descriptor = descriptor;
    package_.payload_uri = kInstallPayloadUri;
    package_.digest = digest;
    package_.proof.payload_uri = kInstallPayloadUri;
    package_.proof.payload_digest = digest;
    package_.proof.payload_size_bytes = size;
    package_.proof.signature_fingerprint = cap::sha256_tag(descriptor->signature());
    package_.proof.package_fingerprint =
        cap::package_fingerprint(kInstallPackageId, kInstallVersion, digest, kInstallPayloadUri,
                                 size, package_.proof.signature_fingerprint);
    package_.metadata = std::move(metadata);
    put_package(package_);

    runtime::payload_transfer::PayloadRecord record;
    record.tenant_id = kInstallTenant;
    record.payload_ref.set_uri(kInstallPayloadUri);
    record.payload_ref.set_digest(digest);
    record.payload_ref.set_size_bytes(size);
    record.file_path = payload_file_;
    st().payload_transfer->payloads.insert_or_assign(kInstallPayloadUri, std::move(record));

    put_node(st(), NodeSpec{.id = kInstallNode, .tenant = kInstallTenant, .state = 3});
  }

  void put_package(runtime::capability::CapabilityPackage package) {
    cap().packages.insert_or_assign({kInstallPackageId, kInstallVersion}, std::move(package));
  }

  // The request a well-behaved client sends for the published package.
  v1::InstallCapabilityRequest request() const {
    v1::InstallCapabilityRequest r;
    *r.mutable_envelope() = envelope(kInstallTenant);
    r.set_node_id(kInstallNode);
    r.mutable_package_ref()->set_package_id(kInstallPackageId);
    r.mutable_package_ref()->set_version(kInstallVersion);
    r.mutable_package_ref()->set_digest(package_.digest);
    *r.mutable_expected_proof() = proof();
    return r;
  }

  v1::CapabilityPackageProof proof() const {
    v1::CapabilityPackageProof p;
    p.set_payload_uri(package_.proof.payload_uri);
    p.set_payload_digest(package_.proof.payload_digest);
    p.set_payload_size_bytes(package_.proof.payload_size_bytes);
    p.set_signature_fingerprint(package_.proof.signature_fingerprint);
    p.set_package_fingerprint(package_.proof.package_fingerprint);
    return p;
  }

  auto install(v1::InstallCapabilityRequest r) {
    return call_outcome(ctx(), runtime::capability::handle_install_capability, std::move(r));
  }

  // The reply; a call that ended with a status fails the test.
  v1::InstallCapabilityResponse install_reply(v1::InstallCapabilityRequest r) {
    return call_unary(ctx(), runtime::capability::handle_install_capability, std::move(r));
  }

  // Where this node's installs of the published package are laid out.
  std::filesystem::path ability_root() {
    return runtime::capability::ability_root_path(install_root(), kInstallTenant, kInstallNode,
                                                  package_.proof.package_fingerprint);
  }

  std::vector<runtime::CapabilityInstall> installs() {
    std::vector<runtime::CapabilityInstall> out;
    cap().installs.for_each_read(
        [&](const std::string&, const runtime::CapabilityInstall& i) { out.push_back(i); });
    return out;
  }

  // Events sent since `rx` subscribed.
  static std::vector<runtime::capability::CapabilityEvent> drain(
      runtime::sync::Broadcast<runtime::capability::CapabilityEvent>::Receiver& rx) {
    std::vector<runtime::capability::CapabilityEvent> out;
    while (auto item = rx.try_recv()) {
      if (auto* event = std::get_if<runtime::capability::CapabilityEvent>(&*item)) {
        out.push_back(std::move(*event));
      }
    }
    return out;
  }

  ScratchDir scratch_{"quor-install"};
  std::unique_ptr<StateFixture> fixture_ =
      std::make_unique<StateFixture>(install_config(scratch_.path()));
  runtime::capability::CapabilityPackage package_;
  std::filesystem::path payload_file_;
};

}  // namespace quor::testing
