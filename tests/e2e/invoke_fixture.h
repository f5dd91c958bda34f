#pragma once
// The real runtime for the Invoke tests, with nodes registered through the control plane and
// abilities bound to command templates through a published, installed and activated package.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "capability/archive_builder.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {

class InvokeE2e : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    RuntimeOptions options;
    options.env = std::move(env);
    runtime_ = RuntimeProcess::start(std::move(options));
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    invoke_ = v1::Invocation::NewStub(runtime_->channel());
    control_ = v1::ControlPlane::NewStub(runtime_->channel());
    cap_ = v1::CapabilityLifecycle::NewStub(runtime_->channel());
    transfer_ = v1::PayloadTransfer::NewStub(runtime_->channel());
  }

  v1::RegisterNodeResponse register_node(v1::RegisterNodeRequest r, const std::string& tenant) {
    *r.mutable_envelope() = envelope(tenant);
    v1::RegisterNodeResponse reply;
    EXPECT_TRUE(control_->RegisterNode(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply;
  }

  void register_node(const std::string& tenant, const std::string& node_id) {
    v1::RegisterNodeRequest r;
    r.set_node_id(node_id);
    register_node(r, tenant);
  }

  // Publishes, installs and activates ability `name` on `node_id`, bound to `command`.
  void bind_command(const std::string& tenant, const std::string& node_id, const std::string& name,
                    const std::string& command) {
    const std::string archive =
        build_tar({file_entry("pkg/MANIFEST.json", R"({"entrypoint": "bin/run.sh"})"),
                   file_entry("pkg/bin/run.sh", "#!/bin/sh\necho ok\n")});
    v1::PublishPackageRequest publish;
    *publish.mutable_envelope() = envelope(tenant);
    publish.set_package_id("pkg-" + name);
    publish.set_name(name);
    publish.set_version("1.0.0");
    publish.set_digest("sha256:" + runtime::security::sha256_hex(archive));
    publish.set_signature("sig-bytes");
    publish.set_payload_uri(upload(tenant, archive));
    (*publish.mutable_metadata())["quor.package.archive_required"] = "true";
    (*publish.mutable_metadata())["quor.exec.command"] = command;
    v1::PublishPackageResponse published;
    ASSERT_TRUE(cap_->PublishPackage(context().get(), publish, &published).ok());
    ASSERT_FALSE(published.has_error()) << published.error().message();

    v1::InstallCapabilityRequest install;
    *install.mutable_envelope() = envelope(tenant);
    install.set_node_id(node_id);
    install.mutable_package_ref()->set_package_id("pkg-" + name);
    install.mutable_package_ref()->set_version("1.0.0");
    *install.mutable_expected_proof() = published.proof();
    v1::InstallCapabilityResponse installed;
    auto ctx = context();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(cap_->InstallCapability(ctx.get(), install, &installed).ok());
    ASSERT_FALSE(installed.has_error()) << installed.error().message();

    v1::ActivateCapabilityRequest activate;
    *activate.mutable_envelope() = envelope(tenant);
    activate.set_node_id(node_id);
    activate.set_install_id(installed.install_id());
    v1::ActivateCapabilityResponse activated;
    ASSERT_TRUE(cap_->ActivateCapability(context().get(), activate, &activated).ok());
    ASSERT_FALSE(activated.has_error()) << activated.error().message();
  }

  // A request for `ability` on `node_id` (empty: placement chooses) of `tenant`.
  static v1::InvokeRequest request(const std::string& tenant, const std::string& node_id,
                                   const std::string& ability, const std::string& arguments = "{}",
                                   const std::string& key = "") {
    v1::InvokeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.mutable_envelope()->set_idempotency_key(key);
    r.mutable_target()->set_node_id(node_id);
    r.mutable_target()->set_ability_name(ability);
    r.set_function_name("run");
    r.set_arguments(arguments);
    return r;
  }

  v1::InvokeResponse invoke(const v1::InvokeRequest& r) {
    v1::InvokeResponse reply;
    auto ctx = context();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = invoke_->Invoke(ctx.get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.header().status(), "completed");
    return reply;
  }

  std::string upload(const std::string& tenant, const std::string& bytes) {
    v1::UploadPayloadResponse reply;
    auto ctx = context();
    auto writer = transfer_->UploadPayload(ctx.get(), &reply);
    v1::UploadPayloadRequest init;
    *init.mutable_init_body()->mutable_envelope() = envelope(tenant);
    init.mutable_init_body()->set_total_size(static_cast<std::int64_t>(bytes.size()));
    writer->Write(init);
    v1::UploadPayloadRequest data;
    data.mutable_data_body()->set_data(bytes);
    writer->Write(data);
    v1::UploadPayloadRequest fin;
    fin.mutable_final_body()->set_expected_digest("sha256:" + runtime::security::sha256_hex(bytes));
    writer->Write(fin);
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.ref().uri();
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Invocation::Stub> invoke_;
  std::unique_ptr<v1::ControlPlane::Stub> control_;
  std::unique_ptr<v1::CapabilityLifecycle::Stub> cap_;
  std::unique_ptr<v1::PayloadTransfer::Stub> transfer_;
};

}  // namespace quor::testing
