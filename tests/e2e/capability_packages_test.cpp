// The package methods of CapabilityLifecycle on the real quor_runtime binary: a payload uploaded
// through PayloadTransfer is published with a client-computed proof, published again, refused
// with changed content, read (also as the latest version), signed, promoted and deprecated, with
// another tenant kept out throughout.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

using google::protobuf::util::MessageDifferencer;

// Prefixes the hex SHA-256 with "sha256:", the form used for the upload's expected digest and the
// proof's fingerprints.
std::string tagged(const std::string& bytes) {
  return "sha256:" + runtime::security::sha256_hex(bytes);
}

class CapabilityPackagesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    packages_ = v1::CapabilityLifecycle::NewStub(runtime_->channel());
    payloads_ = v1::PayloadTransfer::NewStub(runtime_->channel());
  }

  // Uploads `bytes` for `tenant` in two chunks; the stored payload's reference.
  v1::PayloadRef upload(const std::string& tenant, const std::string& bytes) {
    v1::UploadPayloadResponse reply;
    auto ctx = context();
    auto writer = payloads_->UploadPayload(ctx.get(), &reply);
    v1::UploadPayloadRequest init;
    *init.mutable_init_body()->mutable_envelope() = envelope(tenant);
    init.mutable_init_body()->set_total_size(static_cast<std::int64_t>(bytes.size()));
    // The frames must come in this order: an init frame with the tenant and the total size, data
    // frames at their offsets, then a final frame with the expected digest, followed by WritesDone
    // and Finish.
    EXPECT_TRUE(writer->Write(init));
    // For the 50,007-byte payload below, half is 25,003. The first chunk covers offsets 0 to
    // 25,002, and the second starts at 25,003 and takes the remaining 25,004 bytes through npos,
    // so an odd size loses nothing.
    const std::size_t half = bytes.size() / 2;
    for (std::size_t at : {std::size_t{0}, half}) {
      v1::UploadPayloadRequest chunk;
      chunk.mutable_data_body()->set_data(bytes.substr(at, at == 0 ? half : bytes.npos));
      chunk.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
      EXPECT_TRUE(writer->Write(chunk));
    }
    v1::UploadPayloadRequest done;
    done.mutable_final_body()->set_expected_digest(tagged(bytes));
    EXPECT_TRUE(writer->Write(done));
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply.ref();
  }

  // Builds a publication for tenant acme as principal alice. With `with_proof`, the proof is
  // computed client-side; the test expects the server to return an identical proof, so this
  // derivation must match the server's.
  v1::PublishPackageRequest publication(const v1::PayloadRef& payload, const std::string& version,
                                        bool with_proof = true) {
    v1::PublishPackageRequest r;
    *r.mutable_envelope() = envelope("acme", "alice");
    r.set_package_id("cam-pkg");
    r.set_name("cam.photo");
    r.set_version(version);
    r.set_digest(payload.digest());
    r.set_signature("publisher-signature");
    r.add_tags("vision");
    (*r.mutable_metadata())["mcp.tool_name"] = "take_photo";
    (*r.mutable_metadata())["a2a.skill_id"] = "photo";
    r.set_payload_uri(payload.uri());
    if (with_proof) {
      v1::CapabilityPackageProof* p = r.mutable_proof();
      p->set_payload_uri(payload.uri());
      p->set_payload_digest(payload.digest());
      p->set_payload_size_bytes(payload.size_bytes());
      p->set_signature_fingerprint(tagged(r.signature()));
      // The package fingerprint hashes six fields joined by newlines: package id, version, payload
      // digest, payload URI, size in decimal, and signature fingerprint.
      p->set_package_fingerprint(
          tagged(r.package_id() + "\n" + version + "\n" + payload.digest() + "\n" + payload.uri() +
                 "\n" + std::to_string(payload.size_bytes()) + "\n" + p->signature_fingerprint()));
    }
    return r;
  }

  // Returns both the status and the reply, because some refusals, such as a missing package_id,
  // come back as a gRPC status, while others come back in the reply's error.
  std::pair<grpc::Status, v1::PublishPackageResponse> publish(const v1::PublishPackageRequest& r) {
    v1::PublishPackageResponse reply;
    const grpc::Status status = packages_->PublishPackage(context().get(), r, &reply);
    return {status, reply};
  }

  // An empty `version` asks for the latest version. Refusals still arrive with an OK transport
  // status.
  v1::GetPackageResponse get(const std::string& tenant, const std::string& version) {
    v1::GetPackageRequest r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_package_id("cam-pkg");
    r.set_version(version);
    v1::GetPackageResponse reply;
    EXPECT_TRUE(packages_->GetPackage(context().get(), r, &reply).ok());
    return reply;
  }

  // Shared by sign, promote and deprecate, whose requests all carry an envelope, package_id and
  // version.
  template <typename Request>
  Request key_request(const std::string& tenant, const std::string& version) {
    Request r;
    *r.mutable_envelope() = envelope(tenant);
    r.set_package_id("cam-pkg");
    r.set_version(version);
    return r;
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::CapabilityLifecycle::Stub> packages_;
  std::unique_ptr<v1::PayloadTransfer::Stub> payloads_;
};

TEST_F(CapabilityPackagesE2e, PublishReadSignPromoteAndDeprecate) {
  const v1::PayloadRef payload = upload("acme", std::string(50'000, 'q') + "archive");

  // Published with the proof the client computed; the tool and skill come from the metadata.
  const v1::PublishPackageRequest first = publication(payload, "1.9.0");
  auto [status, published] = publish(first);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_FALSE(published.has_error()) << published.error().message();
  EXPECT_EQ(published.ref().package_id(), "cam-pkg");
  EXPECT_EQ(published.ref().version(), "1.9.0");
  EXPECT_EQ(published.ref().digest(), payload.digest());
  EXPECT_TRUE(MessageDifferencer::Equals(published.proof(), first.proof()));
  // The ability id is expected to join "cap-", the package id and the version, giving
  // "cap-cam-pkg-1.9.0".
  EXPECT_EQ(published.descriptor_().ability_id(), "cap-cam-pkg-1.9.0");
  EXPECT_EQ(published.descriptor_().publisher_id(), "alice");
  ASSERT_EQ(published.descriptor_().mcp_tools_size(), 1);
  EXPECT_EQ(published.descriptor_().mcp_tools(0).tool_name(), "take_photo");
  EXPECT_EQ(published.descriptor_().a2a_skill().skill_id(), "photo");

  // The same content again, now without a proof and by another principal: the first publication.
  v1::PublishPackageRequest again = publication(payload, "1.9.0", false);
  // Both the principal and the proof differ here, yet the reply equals the first publication's
  // descriptor, with alice still as publisher.
  again.mutable_envelope()->set_principal_id("bob");
  const auto [again_status, repeated] = publish(again);
  ASSERT_TRUE(again_status.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(repeated.descriptor_(), published.descriptor_()));

  v1::PublishPackageRequest changed = publication(payload, "1.9.0");
  // One extra tag is enough to make the content differ, so the same version is refused as
  // immutable.
  changed.add_tags("extra");
  EXPECT_EQ(publish(changed).second.error().code(), "QUOR_CAPABILITY_VERSION_IMMUTABLE");
  v1::PublishPackageRequest foreign = publication(payload, "1.9.0");
  foreign.mutable_envelope()->set_tenant_id("globex");
  EXPECT_EQ(publish(foreign).second.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  v1::PublishPackageRequest unnamed = publication(payload, "1.9.0");
  // This refusal is the gRPC status INVALID_ARGUMENT, not a QUOR error code in the reply.
  unnamed.clear_package_id();
  const auto [unnamed_status, unnamed_reply] = publish(unnamed);
  EXPECT_EQ(unnamed_status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(unnamed_status.error_message(), "package_id is required");

  // Publishing 1.10.0 next to 1.9.0 tests how "latest" orders versions. Plain string comparison
  // would rank "1.9.0" higher, but the expectation below is 1.10.0.
  ASSERT_FALSE(publish(publication(payload, "1.10.0")).second.has_error());

  // Reads: one version, the latest version, and nothing for another tenant.
  const auto exact = get("acme", "1.9.0");
  ASSERT_FALSE(exact.has_error());
  EXPECT_TRUE(MessageDifferencer::Equals(exact.descriptor_(), published.descriptor_()));
  EXPECT_EQ(exact.payload_uri(), payload.uri());
  EXPECT_TRUE(MessageDifferencer::Equals(exact.proof(), first.proof()));
  EXPECT_EQ(get("acme", "").descriptor_().version(), "1.10.0");
  // For reads, another tenant gets "not found" rather than a forbidden-scope error, whether it
  // names a version or asks for the latest.
  EXPECT_EQ(get("globex", "1.9.0").error().code(), "QUOR_PACKAGE_NOT_FOUND");
  EXPECT_EQ(get("globex", "").error().code(), "QUOR_PACKAGE_NOT_FOUND");

  auto sign = key_request<v1::SignPackageRequest>("acme", "1.9.0");
  v1::SignPackageResponse signed_reply;
  ASSERT_TRUE(packages_->SignPackage(context().get(), sign, &signed_reply).ok());
  // The returned signature is built from the package id and version, for example
  // "trust-sign:cam-pkg:1.9.0".
  EXPECT_EQ(signed_reply.signature(), "trust-sign:cam-pkg:1.9.0");
  EXPECT_EQ(signed_reply.signer_key_version(), 1u);
  EXPECT_GT(signed_reply.signed_at_unix_ms(), 0);

  auto promote = key_request<v1::PromotePackageRequest>("acme", "1.9.0");
  promote.set_to_channel("stable");
  v1::PromotePackageResponse promoted;
  ASSERT_TRUE(packages_->PromotePackage(context().get(), promote, &promoted).ok());
  EXPECT_FALSE(promoted.has_error());
  EXPECT_EQ(promoted.channel(), "stable");
  EXPECT_GT(promoted.promoted_at_unix_ms(), 0);

  v1::DeprecatePackageResponse deprecated;
  ASSERT_TRUE(packages_
                  ->DeprecatePackage(context().get(),
                                     key_request<v1::DeprecatePackageRequest>("acme", "1.10.0"),
                                     &deprecated)
                  .ok());
  EXPECT_FALSE(deprecated.has_error());
  // Deprecating 1.10.0 does not remove it from the latest lookup.
  EXPECT_EQ(get("acme", "").descriptor_().version(), "1.10.0");

  // Another tenant may not sign, promote or deprecate the package.
  v1::SignPackageResponse foreign_sign;
  // The transport call succeeds, and the tenant refusal is carried in the reply's error.
  ASSERT_TRUE(packages_
                  ->SignPackage(context().get(),
                                key_request<v1::SignPackageRequest>("globex", "1.9.0"),
                                &foreign_sign)
                  .ok());
  EXPECT_EQ(foreign_sign.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  auto foreign_promote = key_request<v1::PromotePackageRequest>("globex", "1.9.0");
  // The channel value does not matter, since the tenant scope check refuses the request.
  foreign_promote.set_to_channel("evil");
  v1::PromotePackageResponse foreign_promoted;
  ASSERT_TRUE(packages_->PromotePackage(context().get(), foreign_promote, &foreign_promoted).ok());
  EXPECT_EQ(foreign_promoted.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  v1::DeprecatePackageResponse foreign_deprecated;
  ASSERT_TRUE(packages_
                  ->DeprecatePackage(context().get(),
                                     key_request<v1::DeprecatePackageRequest>("globex", "1.9.0"),
                                     &foreign_deprecated)
                  .ok());
  EXPECT_EQ(foreign_deprecated.error().code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
}

}  // namespace
}  // namespace quor::testing
