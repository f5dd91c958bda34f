/*
 * Copies the five proof fields one for one from the runtime's package proof into its protobuf
 * message, the form the publish reply carries.
 */
#include "services/capability/package_proof.h"

namespace quor::runtime::capability {

v1::CapabilityPackageProof proof_message(const PackageProof& proof) {
  v1::CapabilityPackageProof out;
  out.set_payload_uri(proof.payload_uri);
  out.set_payload_digest(proof.payload_digest);
  out.set_payload_size_bytes(proof.payload_size_bytes);
  out.set_signature_fingerprint(proof.signature_fingerprint);
  out.set_package_fingerprint(proof.package_fingerprint);
  return out;
}

}  // namespace quor::runtime::capability
