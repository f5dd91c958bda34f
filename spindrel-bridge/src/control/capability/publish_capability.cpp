// Publishing one version of a capability package: its payload uploaded from the request's bytes
// or named by a stored payload URI.
#include <cstdlib>
#include <utility>

#include "common/raw_call_args.h"
#include "control/capability/capability_operations.h"
#include "control/capability/publish_checks.h"
#include "control/sdk_operation.h"
#include "domain/capability_lifecycle.h"

namespace quor::bridge::capability {
namespace {

namespace v1 = quor::v1;
using nlohmann::json;

// The request's payload claims and the spec to publish, filled by publish_capability and consumed
// by publish; payload_size_bytes of 0 means the request made no size claim.
struct PublishInput {
  std::string tenant_id;
  std::optional<std::string> digest;
  std::optional<std::string> package_bytes;
  std::optional<std::string> payload_uri;
  std::int64_t payload_size_bytes = 0;
  sdk::PublishPackageSpec spec;
};

// The content type of uploaded bytes, guessed from their first bytes.
std::string upload_content_type(const std::string& bytes) {
  // Every gzip stream opens with the bytes 0x1F 0x8B, so anything starting with them is labelled
  // gzip before the JSON test runs.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
      static_cast<unsigned char>(bytes[1]) == 0x8B) {
    return "application/gzip";
  }
  // Leading tab, newline, form feed, carriage return and space are skipped, so "  [1]" is labelled
  // JSON; empty or all-white-space input finds npos and falls through to octet-stream.
  auto first = bytes.find_first_not_of("\t\n\f\r ");
  if (first != std::string::npos && (bytes[first] == '{' || bytes[first] == '[')) {
    return "application/json";
  }
  return "application/octet-stream";
}

// Uploads or looks up the payload, compares it with the request's claims and publishes.
Expected<std::pair<v1::CapabilityPackageRef, v1::CapabilityPackageProof>> publish(
    const BridgeSession& session, PublishInput input) {
  using Result = Expected<std::pair<v1::CapabilityPackageRef, v1::CapabilityPackageProof>>;
  // One client serves the upload or lookup and then the publish.
  auto client = sdk_client_for_session(session);
  v1::PayloadRef stored;
  // Uploaded bytes take precedence: when both bytes and payload_uri were given, the URI is not
  // read. Otherwise payload_uri is set, because publish_capability refuses requests with neither.
  if (input.package_bytes) {
    // Stored with the upload, taken from the spec so the payload names the package, version and
    // capability it was sent for.
    std::map<std::string, std::string> labels = {
        {"quor.capability.package_id", input.spec.package_id},
        {"quor.capability.version", input.spec.version},
        {"quor.capability.name", input.spec.capability_name}};
    if (auto failure =
            sdk::upload_payload_bytes(client, input.tenant_id, *input.package_bytes,
                                      upload_content_type(*input.package_bytes), labels, stored)) {
      return Result::failure("sdk upload_payload_bytes failed: " + *failure);
    }
  } else if (auto failure =
                 sdk::get_payload_meta(client, input.tenant_id, *input.payload_uri, stored)) {
    return Result::failure("sdk get_payload_meta failed: " + *failure);
  }
  // A digest claim is checked only when the request made one; the stored digest is the reference.
  if (input.digest && *input.digest != stored.digest()) {
    return Result::failure("publish_capability digest mismatch: request=" + *input.digest +
                           " payload=" + stored.digest());
  }
  // A size claim of 0 or less is not checked; a claim of 1024 against a stored size of 1000 fails
  // here with both numbers in the text.
  if (input.payload_size_bytes > 0 && input.payload_size_bytes != stored.size_bytes()) {
    return Result::failure("publish_capability payload_size_bytes mismatch: request=" +
                           std::to_string(input.payload_size_bytes) +
                           " payload=" + std::to_string(stored.size_bytes()));
  }
  // The spec's digest, URI and size are replaced with what storage reports, so the publish refers
  // to the payload actually stored, not to the request's claims.
  auto& spec = input.spec;
  spec.digest = stored.digest();
  spec.payload_uri = stored.uri();
  spec.payload_size_bytes = stored.size_bytes();
  std::pair<v1::CapabilityPackageRef, v1::CapabilityPackageProof> published;
  if (auto failure = sdk::publish_capability(client, input.tenant_id, std::move(spec),
                                             published.first, published.second)) {
    return Result::failure("sdk publish_capability failed: " + *failure);
  }
  return published;
}

}  // namespace

// The whole request is validated and gathered before run_gated takes the gate, so malformed
// requests fail without holding it.
OperationResult publish_capability(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "package_id", "capability_name"});
  if (!ids.ok()) return failed(ids);
  PublishInput input;
  input.tenant_id = ids.value()[0];
  // The version defaults to "1.0.0" when absent or blank.
  input.spec = sdk::new_publish_package_spec(
      ids.value()[1], ids.value()[2], optional_trimmed(request, "version").value_or("1.0.0"), "");
  input.digest = optional_trimmed(request, "digest");
  // Checked before the payload is decoded, so a bad signature is reported even when the payload is
  // also malformed.
  auto signature =
      check_placeholder_signature(request.text("signature_base64"), "signature_base64");
  if (!signature.ok()) return failed(signature);
  // A blank signature comes back as an absent value rather than a failure, so it is refused here.
  if (!signature.value()) {
    return OperationResult::failure("signature_base64 is required for publish_capability");
  }
  auto bytes = decode_optional_base64(request.text("package_bytes_base64"), "package_bytes_base64");
  if (!bytes.ok()) return failed(bytes);
  input.package_bytes = std::move(bytes.value());
  input.payload_uri = optional_trimmed(request, "payload_uri");
  // This guarantees publish has a payload_uri to look up whenever no bytes were given.
  if (!input.package_bytes && !input.payload_uri) {
    return OperationResult::failure(
        "publish_capability requires payload_uri or package_bytes_base64");
  }
  auto& spec = input.spec;
  spec.signature = std::move(*signature.value());
  spec.tags = request.text_list("tags").value_or(std::vector<std::string>());
  spec.requirements =
      request.text_map("requirements").value_or(std::map<std::string, std::string>());
  spec.metadata = request.text_map("metadata").value_or(std::map<std::string, std::string>());
  // Absent gives 0, which publish treats as no size claim.
  input.payload_size_bytes = request.signed_int("payload_size_bytes").value_or(0);
  spec.signature_fingerprint = optional_trimmed(request, "signature_fingerprint").value_or("");
  spec.package_fingerprint = optional_trimmed(request, "package_fingerprint").value_or("");
  // The key version defaults to 1 and is narrowed to 32 bits.
  spec.publisher_key_version =
      static_cast<std::uint32_t>(request.unsigned_int("publisher_key_version").value_or(1));

  // The gate is held across upload or lookup, publish and the proof check; input is captured by
  // reference and moved into publish.
  return run_gated(session, [&]() -> OperationResult {
    auto published = publish(session, std::move(input));
    if (!published.ok()) return failed(published);
    const auto& [ref, proof] = published.value();
    // Runs after the SDK publish reported success; a proof lacking a URI, digest or positive size
    // still makes the operation fail.
    if (auto failure = check_publish_proof(proof)) return OperationResult::failure(*failure);
    // with_ok_true adds "ok": true to this answer.
    return with_ok_true(json{
        {"package_ref",
         {{"digest", ref.digest()}, {"package_id", ref.package_id()}, {"version", ref.version()}}},
        {"proof",
         {{"package_fingerprint", proof.package_fingerprint()},
          {"payload_digest", proof.payload_digest()},
          {"payload_size_bytes", proof.payload_size_bytes()},
          {"payload_uri", proof.payload_uri()},
          {"signature_fingerprint", proof.signature_fingerprint()}}}});
  });
}

}  // namespace quor::bridge::capability
