#pragma once
// Uploaded payloads and published packages for the package tests, put straight into their
// registries, and the publication request most tests start from.

#include <memory>
#include <string>
#include <utility>

#include "quor/v1/capability.pb.h"
#include "runtime/security/crypto.h"
#include "services/capability/capability_state.h"
#include "services/payload_transfer/payload_transfer_state.h"
#include "state/runtime_state.h"
#include "support/envelopes.h"

namespace quor::testing {

inline std::string tagged_sha256(const std::string& bytes) {
  return "sha256:" + runtime::security::sha256_hex(bytes);
}

// Registers `bytes` as a payload of `tenant` under `uri`, as a completed upload would.
inline void put_payload(runtime::RuntimeState& st, const std::string& uri,
                        const std::string& tenant, const std::string& bytes) {
  runtime::payload_transfer::PayloadRecord record;
  record.tenant_id = tenant;
  record.payload_ref.set_uri(uri);
  record.payload_ref.set_digest(tagged_sha256(bytes));
  record.payload_ref.set_size_bytes(static_cast<std::int64_t>(bytes.size()));
  st.payload_transfer->payloads.insert_or_assign(uri, std::move(record));
}

// A published package of `tenant` under (id, version), with a descriptor naming the version.
inline void put_package(runtime::RuntimeState& st, const std::string& tenant, const std::string& id,
                        const std::string& version) {
  auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
  descriptor->set_ability_id("cap-" + id + "-" + version);
  descriptor->set_name(id + "-name");
  descriptor->set_version(version);
  runtime::capability::CapabilityPackage p;
  p.tenant_id = tenant;
  p.descriptor = std::move(descriptor);
  p.payload_uri = "quor://payloads/" + id + "-" + version;
  p.digest = tagged_sha256(id + version);
  p.proof = {p.payload_uri, p.digest, 7, "sha256:sig", "sha256:" + id + ":" + version};
  st.capability->packages.insert_or_assign({id, version}, std::move(p));
}

inline constexpr const char* kPayloadUri = "quor://payloads/payload-1";
inline constexpr const char* kPayloadBytes = "package archive bytes";

// A valid publication of p1 1.0.0 by acme/alice of the payload at kPayloadUri, without a proof.
inline v1::PublishPackageRequest publish_request(const std::string& tenant = "acme") {
  v1::PublishPackageRequest r;
  *r.mutable_envelope() = envelope(tenant, "alice");
  r.set_package_id("p1");
  r.set_name("cam.photo");
  r.set_version("1.0.0");
  r.set_digest(tagged_sha256(kPayloadBytes));
  r.set_signature("signature-bytes");
  r.add_tags("vision");
  r.add_tags("camera");
  (*r.mutable_requirements())["os"] = "linux";
  (*r.mutable_requirements())["arch"] = "x86_64";
  (*r.mutable_metadata())["quor.exec.command"] = "run {input}";
  (*r.mutable_metadata())["mcp.tool_name"] = "take_photo";
  r.set_payload_uri(kPayloadUri);
  return r;
}

}  // namespace quor::testing
