// Installing a published package version on a node, after comparing the package's proof with
// what the host expects of it.
#include <utility>

#include "control/capability/capability_operations.h"
#include "control/sdk_operation.h"
#include "domain/capability_lifecycle.h"
#include "quor/v1/capability.pb.h"

namespace quor::bridge::capability {
namespace {

namespace v1 = quor::v1;

// Called only when the request states at least one proof expectation.
constexpr SdkMethod kGetPackage{"sdk-get-package", "/quor.v1.CapabilityLifecycle/GetPackage",
                                "get_package"};

// Empty text and a size of 0 each mean that field is not checked.
struct ProofExpectations {
  std::string payload_digest;
  std::int64_t payload_size_bytes = 0;
  std::string signature_fingerprint;
  std::string package_fingerprint;

  // Any one set field triggers the package lookup in install_capability.
  bool any() const {
    return !payload_digest.empty() || payload_size_bytes > 0 || !signature_fingerprint.empty() ||
           !package_fingerprint.empty();
  }
};

std::optional<std::string> mismatch(std::string_view field, const std::string& expected,
                                    const std::string& actual) {
  // An empty expectation always passes; otherwise the texts must match exactly.
  if (expected.empty() || expected == actual) return std::nullopt;
  return "install_capability " + std::string(field) + " mismatch: request=" + expected +
         " package=" + actual;
}

// The first difference between the expectations and the package's proof, in a fixed order.
std::optional<std::string> compare_proof(const ProofExpectations& expected,
                                         const v1::CapabilityPackageProof& proof) {
  // Checks run in the order payload digest, size, signature fingerprint, package fingerprint, and
  // only the first mismatch is reported: a wrong digest and a wrong size give the digest text.
  if (auto text = mismatch("payload_digest", expected.payload_digest, proof.payload_digest())) {
    return text;
  }
  // A size of 0 means unchecked, so a package of size 0 cannot be demanded.
  if (expected.payload_size_bytes > 0 &&
      expected.payload_size_bytes != proof.payload_size_bytes()) {
    return "install_capability payload_size_bytes mismatch: request=" +
           std::to_string(expected.payload_size_bytes) +
           " package=" + std::to_string(proof.payload_size_bytes());
  }
  if (auto text = mismatch("signature_fingerprint", expected.signature_fingerprint,
                           proof.signature_fingerprint())) {
    return text;
  }
  return mismatch("package_fingerprint", expected.package_fingerprint, proof.package_fingerprint());
}

}  // namespace

OperationResult install_capability(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "node_id", "package_id"});
  if (!ids.ok()) return failed(ids);
  sdk::InstallCapabilitySpec spec;
  spec.tenant_id = ids.value()[0];
  spec.node_id = ids.value()[1];
  spec.package_id = ids.value()[2];
  // The version defaults to "1.0.0" and is also the version whose proof is looked up.
  spec.version = optional_trimmed(request, "version").value_or("1.0.0");
  auto digest = optional_trimmed(request, "digest").value_or("");
  ProofExpectations expected;
  expected.payload_digest = optional_trimmed(request, "payload_digest").value_or("");
  expected.payload_size_bytes = request.signed_int("payload_size_bytes").value_or(0);
  // Rejected before the gate is taken.
  if (expected.payload_size_bytes < 0) {
    return OperationResult::failure("payload_size_bytes must be >= 0");
  }
  expected.signature_fingerprint = optional_trimmed(request, "signature_fingerprint").value_or("");
  expected.package_fingerprint = optional_trimmed(request, "package_fingerprint").value_or("");
  // An explicit digest wins for the install; payload_digest is still compared against the proof.
  spec.digest = digest.empty() ? expected.payload_digest : digest;
  v1::InstallPolicy policy;
  policy.set_require_consent(request.boolean("require_consent").value_or(false));
  // Defaults: no consent, transferred code allowed, sandbox_first mode, a 45 second install
  // timeout.
  policy.set_allow_transferred_code(request.boolean("allow_transferred_code").value_or(true));
  policy.set_execution_mode(optional_trimmed(request, "execution_mode").value_or("sandbox_first"));
  policy.set_install_timeout_seconds(
      static_cast<std::int32_t>(request.signed_int("install_timeout_seconds").value_or(45)));
  spec.policy = std::move(policy);

  // The lookup, the comparison and the install all run in one gated body.
  return run_gated(session, [&]() -> OperationResult {
    if (expected.any()) {
      v1::GetPackageRequest lookup;
      lookup.set_package_id(spec.package_id);
      lookup.set_version(spec.version);
      auto package =
          sdk_call<v1::GetPackageResponse>(session, kGetPackage, spec.tenant_id, std::move(lookup));
      if (!package.ok()) return failed(package);
      if (!package.value().has_proof()) {
        return OperationResult::failure("sdk get_package missing proof");
      }
      const auto& proof = package.value().proof();
      // Reached only when another expectation triggered the lookup; the install then names the
      // package's own payload digest.
      if (spec.digest.empty()) spec.digest = proof.payload_digest();
      if (auto text = compare_proof(expected, proof)) {
        return OperationResult::failure(std::move(*text));
      }
    }
    std::string install_id;
    // Without expectations the install goes out with whatever digest the request gave, possibly
    // none.
    if (auto failure = sdk::install_capability(sdk_client_for_session(session), spec, install_id)) {
      return OperationResult::failure("sdk install_capability failed: " + *failure);
    }
    return with_ok_true(nlohmann::json{{"install_id", install_id}});
  });
}

}  // namespace quor::bridge::capability
