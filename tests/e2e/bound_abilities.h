#pragma once
// Abilities bound to real commands on a running runtime: nodes registered through the control
// plane, and a package whose metadata carries the command, uploaded, published, installed and
// activated on each node through the capability methods, exactly as a client would.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capability/archive_builder.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_calls.h"

namespace quor::testing {

class BoundAbilities {
 public:
  explicit BoundAbilities(const std::shared_ptr<grpc::Channel>& channel)
      : cap_(v1::CapabilityLifecycle::NewStub(channel)),
        control_(v1::ControlPlane::NewStub(channel)),
        transfer_(v1::PayloadTransfer::NewStub(channel)) {}

  // The node offers the function "run", which automatic placement looks for.
  void register_node(const std::string& tenant, const std::string& node_id) {
    v1::RegisterNodeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_node_id(node_id);
    r.add_functions("run");
    v1::RegisterNodeResponse reply;
    ASSERT_TRUE(control_->RegisterNode(context().get(), r, &reply).ok());
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
  }

  // Publishes ability `ability` running `command` (a command template; none when empty, for a
  // binding that names a built-in handler in `metadata`) and activates it on every node of
  // `nodes`, which must be registered.
  void bind(const std::string& tenant, const std::string& ability, const std::string& command,
            const std::vector<std::string>& nodes, std::map<std::string, std::string> metadata = {},
            const std::vector<std::string>& tags = {}) {
    if (!command.empty()) metadata["quor.exec.command"] = command;
    metadata["quor.package.archive_required"] = "true";
    const std::string archive =
        build_tar({file_entry("pkg/MANIFEST.json", R"({"entrypoint": "bin/run.sh"})"),
                   file_entry("pkg/bin/run.sh", "#!/bin/sh\n")});
    v1::PublishPackageRequest publish;
    *publish.mutable_envelope() = envelope(tenant);
    publish.set_package_id("pkg-" + ability);
    publish.set_name(ability);
    publish.set_version("1.0.0");
    publish.set_digest("sha256:" + runtime::security::sha256_hex(archive));
    publish.set_signature("sig-bytes");
    publish.set_payload_uri(upload(tenant, archive));
    for (const auto& [key, value] : metadata) (*publish.mutable_metadata())[key] = value;
    for (const std::string& tag : tags) publish.add_tags(tag);
    v1::PublishPackageResponse published;
    ASSERT_TRUE(cap_->PublishPackage(context().get(), publish, &published).ok());
    ASSERT_FALSE(published.has_error()) << published.error().message();

    for (const std::string& node : nodes) {
      v1::InstallCapabilityRequest install;
      *install.mutable_envelope() = envelope(tenant);
      install.set_node_id(node);
      install.mutable_package_ref()->set_package_id("pkg-" + ability);
      install.mutable_package_ref()->set_version("1.0.0");
      *install.mutable_expected_proof() = published.proof();
      v1::InstallCapabilityResponse installed;
      auto install_ctx = context();
      install_ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      ASSERT_TRUE(cap_->InstallCapability(install_ctx.get(), install, &installed).ok());
      ASSERT_FALSE(installed.has_error()) << installed.error().message();

      v1::ActivateCapabilityRequest activate;
      *activate.mutable_envelope() = envelope(tenant);
      activate.set_node_id(node);
      activate.set_install_id(installed.install_id());
      v1::ActivateCapabilityResponse activated;
      ASSERT_TRUE(cap_->ActivateCapability(context().get(), activate, &activated).ok());
      ASSERT_FALSE(activated.has_error()) << activated.error().message();
      ASSERT_EQ(activated.state(), 6) << "the install is not activated";
    }
  }

  // Uploads `bytes` for `tenant` in data parts of `part_bytes` (one part by default); the
  // stored payload's URI.
  std::string upload(const std::string& tenant, const std::string& bytes,
                     std::size_t part_bytes = std::string::npos) {
    v1::UploadPayloadResponse reply;
    auto ctx = context();
    auto writer = transfer_->UploadPayload(ctx.get(), &reply);
    v1::UploadPayloadRequest init;
    *init.mutable_init_body()->mutable_envelope() = envelope(tenant);
    init.mutable_init_body()->set_total_size(static_cast<std::int64_t>(bytes.size()));
    writer->Write(init);
    std::size_t at = 0;
    do {
      v1::UploadPayloadRequest data;
      data.mutable_data_body()->set_data(bytes.substr(at, part_bytes));
      data.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
      writer->Write(data);
      at = part_bytes < bytes.size() - at ? at + part_bytes : bytes.size();
    } while (at < bytes.size());
    v1::UploadPayloadRequest fin;
    fin.mutable_final_body()->set_expected_digest("sha256:" + runtime::security::sha256_hex(bytes));
    writer->Write(fin);
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.ref().uri();
  }

 private:
  std::unique_ptr<v1::CapabilityLifecycle::Stub> cap_;
  std::unique_ptr<v1::ControlPlane::Stub> control_;
  std::unique_ptr<v1::PayloadTransfer::Stub> transfer_;
};

}  // namespace quor::testing
