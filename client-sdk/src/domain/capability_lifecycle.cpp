/*
 * Builds and sends the SDK's capability calls, which move a payload from upload to a published
 * package to an install on a node. upload_payload_bytes streams the bytes and returns the stored
 * PayloadRef. publish_capability takes a payload URI from such a ref, uses get_payload_meta to
 * fill in or check the digest and size, and sends a proof built from the resolved values.
 * install_capability reads the package back with GetPackage and forwards that package's proof as
 * the expected proof. Each function returns failure text or nullopt, and writes its output
 * parameters only on success.
 */
#include "domain/capability_lifecycle.h"

#include <vector>

#include "domain/digests.h"
#include "infra/calls.h"
#include "infra/sdk_call.h"
#include "infra/text.h"
#include "quor/v1/transfer.pb.h"

namespace quor::sdk {
namespace {

constexpr const char* kGetPackagePath = "/quor.v1.CapabilityLifecycle/GetPackage";
constexpr const char* kInstallPath = "/quor.v1.CapabilityLifecycle/InstallCapability";

// Used by install_capability only when the spec carries no policy of its own.
quor::v1::InstallPolicy default_install_policy() {
  quor::v1::InstallPolicy policy;
  policy.set_require_consent(false);
  policy.set_allow_transferred_code(true);
  policy.set_execution_mode("sandbox_first");
  policy.set_install_timeout_seconds(30);
  return policy;
}

constexpr const char* kUploadPath = "/quor.v1.PayloadTransfer/UploadPayload";
constexpr const char* kPayloadMetaPath = "/quor.v1.PayloadTransfer/GetPayloadMeta";
constexpr const char* kPublishPath = "/quor.v1.CapabilityLifecycle/PublishPackage";
// 256 KiB per data part.
constexpr std::size_t kUploadChunkBytes = 262144;

// Treats a text made only of Unicode whitespace as empty, not just the zero-length text.
bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

std::optional<std::string> upload_payload_bytes(const SdkClient& client,
                                                const std::string& tenant_id,
                                                const std::string& payload,
                                                const std::string& content_type,
                                                const std::map<std::string, std::string>& labels,
                                                quor::v1::PayloadRef& ref) {
  // The init part must come first in the stream, so the vector starts with it and data parts are
  // appended after it.
  std::vector<quor::v1::UploadPayloadRequest> parts(1);
  auto& init = *parts[0].mutable_init_body();
  *init.mutable_envelope() = sdk_call_context(client, "sdk-upload-payload", tenant_id);
  init.mutable_content()->set_content_type(content_type);
  init.mutable_content()->set_encoding("identity");
  init.set_total_size(static_cast<std::int64_t>(payload.size()));
  for (const auto& [key, value] : labels) (*init.mutable_labels())[key] = value;
  // A 600000-byte payload gives data parts at offsets 0, 262144 and 524288, the last holding 75712
  // bytes. That makes five messages with init and final. An empty payload sends only init and
  // final.
  for (std::size_t offset = 0; offset < payload.size(); offset += kUploadChunkBytes) {
    auto& data = *parts.emplace_back().mutable_data_body();
    data.set_data(payload.substr(offset, kUploadChunkBytes));
    data.set_offset(static_cast<std::int64_t>(offset));
  }
  // The final part carries the "sha256:" tag of the whole payload, not of any one chunk.
  parts.emplace_back().mutable_final_body()->set_expected_digest(sdk_sha256_tag(payload));

  // These pointers refer into `parts`, which is not resized after this point, so they stay valid
  // for the call.
  std::vector<const google::protobuf::Message*> requests;
  for (const auto& part : parts) requests.push_back(&part);
  quor::v1::UploadPayloadResponse reply;
  // A transport or call failure is returned before the reply is examined.
  if (auto failure = typed_client_stream_call(client, kUploadPath, requests, reply)) {
    return failure;
  }
  // A call can succeed while the reply still reports an error body; that error is turned into
  // failure text here.
  if (auto failure =
          sdk_error_text("UploadPayload", reply.has_error() ? &reply.error() : nullptr)) {
    return failure;
  }
  if (!reply.has_ref()) return std::string("UploadPayload missing payload ref");
  ref = reply.ref();
  return std::nullopt;
}

std::optional<std::string> get_payload_meta(const SdkClient& client, const std::string& tenant_id,
                                            const std::string& uri, quor::v1::PayloadRef& ref) {
  quor::v1::GetPayloadMetaRequest request;
  *request.mutable_envelope() = sdk_call_context(client, "sdk-get-payload-meta", tenant_id);
  request.set_uri(uri);
  quor::v1::GetPayloadMetaResponse reply;
  if (auto failure = sdk_unary_call(client, kPayloadMetaPath, request, reply)) return failure;
  if (!reply.has_ref()) return std::string("GetPayloadMeta missing payload ref");
  ref = reply.ref();
  return std::nullopt;
}

// `spec` is taken by value because missing digest, size, URI and fingerprints are filled into this
// copy before it is sent.
std::optional<std::string> publish_capability(const SdkClient& client, const std::string& tenant_id,
                                              PublishPackageSpec spec,
                                              quor::v1::CapabilityPackageRef& ref,
                                              quor::v1::CapabilityPackageProof& proof) {
  // These checks run before any network call, so an invalid spec costs no round trip.
  if (blank(spec.payload_uri)) {
    return std::string("publish_capability requires non-empty payload_uri");
  }
  if (spec.payload_size_bytes < 0) {
    return std::string("publish_capability requires payload_size_bytes >= 0");
  }
  if (spec.signature.empty()) return std::string("publish_capability requires non-empty signature");
  // Negative sizes are already refused, so the metadata lookup happens only when the digest is
  // blank or the size is zero. For example, digest blank and size 500 fetches metadata, takes its
  // digest and requires its size to be 500.
  if (blank(spec.digest) || spec.payload_size_bytes <= 0) {
    quor::v1::PayloadRef stored;
    if (auto failure = get_payload_meta(client, tenant_id, spec.payload_uri, stored)) {
      return failure;
    }
    if (blank(spec.digest)) {
      spec.digest = stored.digest();
    } else if (spec.digest != stored.digest()) {
      return "publish_capability digest mismatch: request=" + spec.digest +
             " payload=" + stored.digest();
    }
    if (spec.payload_size_bytes == 0) {
      spec.payload_size_bytes = stored.size_bytes();
    } else if (spec.payload_size_bytes != stored.size_bytes()) {
      return "publish_capability payload_size_bytes mismatch: request=" +
             std::to_string(spec.payload_size_bytes) +
             " payload=" + std::to_string(stored.size_bytes());
    }
    // The stored URI replaces the caller's, and it is this URI that goes into the package
    // fingerprint and the proof.
    spec.payload_uri = stored.uri();
  }
  if (blank(spec.signature_fingerprint))
    spec.signature_fingerprint = sdk_sha256_tag(spec.signature);
  // The fingerprint is computed only after digest, size, URI and signature fingerprint are
  // settled, so it covers the resolved values.
  if (blank(spec.package_fingerprint)) {
    spec.package_fingerprint =
        sdk_package_fingerprint(spec.package_id, spec.version, spec.digest, spec.payload_uri,
                                spec.payload_size_bytes, spec.signature_fingerprint);
  }

  quor::v1::PublishPackageRequest request;
  *request.mutable_envelope() = sdk_call_context(client, "sdk-publish-package", tenant_id);
  request.set_package_id(spec.package_id);
  request.set_name(spec.capability_name);
  request.set_version(spec.version);
  request.set_digest(spec.digest);
  request.set_signature(spec.signature);
  for (const auto& tag : spec.tags) request.add_tags(tag);
  for (const auto& [key, value] : spec.requirements) (*request.mutable_requirements())[key] = value;
  for (const auto& [key, value] : spec.metadata) (*request.mutable_metadata())[key] = value;
  request.set_payload_uri(spec.payload_uri);
  request.set_publisher_key_version(spec.publisher_key_version);
  // The proof repeats the same resolved values that the request fields carry.
  auto& sent = *request.mutable_proof();
  sent.set_payload_uri(spec.payload_uri);
  sent.set_payload_digest(spec.digest);
  sent.set_payload_size_bytes(spec.payload_size_bytes);
  sent.set_signature_fingerprint(spec.signature_fingerprint);
  sent.set_package_fingerprint(spec.package_fingerprint);
  quor::v1::PublishPackageResponse reply;
  if (auto failure = sdk_unary_call(client, kPublishPath, request, reply)) return failure;
  // Both ref and proof must be present before either output is written, so a partial reply leaves
  // the caller's outputs untouched.
  if (!reply.has_ref()) return std::string("PublishPackage missing package ref");
  if (!reply.has_proof()) return std::string("PublishPackage missing proof");
  ref = reply.ref();
  proof = reply.proof();
  return std::nullopt;
}

std::optional<std::string> install_capability(const SdkClient& client,
                                              const InstallCapabilitySpec& spec,
                                              std::string& install_id) {
  // The package id and version are trimmed before the lookup; a blank id is refused without a
  // call.
  std::string package_id(trim_unicode_whitespace(spec.package_id));
  if (package_id.empty()) return std::string("install_capability requires non-empty package_id");

  quor::v1::GetPackageRequest lookup;
  *lookup.mutable_envelope() =
      sdk_call_context(client, "sdk-install-capability-get-package", spec.tenant_id);
  lookup.set_package_id(package_id);
  lookup.set_version(std::string(trim_unicode_whitespace(spec.version)));
  quor::v1::GetPackageResponse package;
  if (auto failure = sdk_unary_call(client, kGetPackagePath, lookup, package)) return failure;
  // The descriptor and proof are both required, because the install request takes its version from
  // one and its digest and expected proof from the other.
  if (!package.has_descriptor_()) {
    return "GetPackage missing descriptor for package " + package_id;
  }
  if (!package.has_proof()) return "GetPackage missing proof for package " + package_id;
  const auto& proof = package.proof();
  // A non-blank caller digest must equal the proof's payload digest; a blank one imposes no check.
  if (!trim_unicode_whitespace(spec.digest).empty() && spec.digest != proof.payload_digest()) {
    return "install_capability digest mismatch: request=" + spec.digest +
           " package=" + proof.payload_digest();
  }

  quor::v1::InstallCapabilityRequest install;
  *install.mutable_envelope() = sdk_call_context(client, "sdk-install-capability", spec.tenant_id);
  install.set_node_id(spec.node_id);
  auto& ref = *install.mutable_package_ref();
  ref.set_package_id(package_id);
  // The installed version is the one GetPackage returned, which need not match the text of the
  // requested version.
  ref.set_version(package.descriptor_().version());
  ref.set_digest(proof.payload_digest());
  *install.mutable_policy() = spec.policy ? *spec.policy : default_install_policy();
  *install.mutable_expected_proof() = proof;
  quor::v1::InstallCapabilityResponse reply;
  if (auto failure = sdk_unary_call(client, kInstallPath, install, reply)) return failure;
  // `install_id` is copied from the reply as given; an empty id is not treated as a failure.
  install_id = reply.install_id();
  return std::nullopt;
}

}  // namespace quor::sdk
