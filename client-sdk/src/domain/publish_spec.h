/*
 * Holds the inputs for publishing a capability package. Fields left blank or zero are filled in by
 * publish_capability from the stored payload's metadata or computed there, so only package_id,
 * capability_name, version, signature and payload_uri must be set by the caller.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::sdk {

// What the SDK sends to publish a capability package.
struct PublishPackageSpec {
  std::string package_id;
  std::string capability_name;
  std::string version;
  std::string digest;
  std::string signature;
  std::vector<std::string> tags;
  std::string payload_uri;
  std::string signature_fingerprint;
  std::string package_fingerprint;
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::string> requirements;
  // Zero means the size is taken from the stored payload; negative values are refused at publish
  // time.
  std::int64_t payload_size_bytes = 0;
  std::uint32_t publisher_key_version = 1;
};

// Sets only the four identifying fields; signature and payload_uri must still be set before
// publishing.
inline PublishPackageSpec new_publish_package_spec(std::string package_id,
                                                   std::string capability_name, std::string version,
                                                   std::string digest) {
  PublishPackageSpec spec;
  spec.package_id = std::move(package_id);
  spec.capability_name = std::move(capability_name);
  spec.version = std::move(version);
  spec.digest = std::move(digest);
  return spec;
}

}  // namespace quor::sdk
