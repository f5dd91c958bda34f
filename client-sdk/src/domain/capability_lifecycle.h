#pragma once

#include <map>
#include <optional>
#include <string>

#include "domain/publish_spec.h"
#include "infra/call_context.h"
#include "quor/v1/capability.pb.h"
#include "quor/v1/common.pb.h"

namespace quor::sdk {

// What the SDK needs to install a published package version on a node.
struct InstallCapabilitySpec {
  std::string tenant_id;
  std::string node_id;
  std::string package_id;
  std::string version;
  std::string digest;  // the payload digest the caller expects; blank: no expectation
  std::optional<quor::v1::InstallPolicy> policy;
};

// Reads the package, insists on its descriptor and proof (and on the expected digest), then
// installs it with the package's proof as the expected proof. Gives nullopt with `install_id`
// filled, or the SDK failure text.
std::optional<std::string> install_capability(const SdkClient& client,
                                              const InstallCapabilitySpec& spec,
                                              std::string& install_id);

// Uploads one payload in a single client stream (init, 256 KiB data parts, final digest) and
// gives the stored payload's ref, or the SDK failure text.
std::optional<std::string> upload_payload_bytes(const SdkClient& client,
                                                const std::string& tenant_id,
                                                const std::string& payload,
                                                const std::string& content_type,
                                                const std::map<std::string, std::string>& labels,
                                                quor::v1::PayloadRef& ref);

// The stored payload's ref for a payload URI, or the SDK failure text.
std::optional<std::string> get_payload_meta(const SdkClient& client, const std::string& tenant_id,
                                            const std::string& uri, quor::v1::PayloadRef& ref);

// Publishes a package whose payload is stored: completes or checks the digest and size against
// the payload's metadata, computes missing fingerprints and sends the proof with the package.
// Gives the runtime's package ref and proof, or the SDK failure text.
std::optional<std::string> publish_capability(const SdkClient& client, const std::string& tenant_id,
                                              PublishPackageSpec spec,
                                              quor::v1::CapabilityPackageRef& ref,
                                              quor::v1::CapabilityPackageProof& proof);

}  // namespace quor::sdk
