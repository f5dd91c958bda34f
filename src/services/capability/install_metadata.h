#pragma once
// "INSTALL.json", the record an ability root keeps of the package it was built from, from which
// a later install decides whether the tree can be reused.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime::capability {

inline constexpr const char* kInstallMetadataName = "INSTALL.json";

// The 15 members of INSTALL.json. Paths are display texts of the tree after its move into place.
struct InstallMetadata {
  std::string ability_name;
  std::string ability_package_root;
  std::string ability_root;
  std::string ability_source_root;
  bool archive_extracted = false;
  std::int64_t materialized_at_unix_ms = 0;
  std::string package_fingerprint;
  std::string package_id;
  std::string payload_digest;
  std::int64_t payload_size_bytes = 0;
  std::string payload_uri;
  std::string signature_fingerprint;
  std::string source_fingerprint;
  std::string tenant_id;
  std::string version;
};

// The file's text: pretty JSON (two-blank indent, members in byte order of their keys, no final
// line feed), or the encoder's failure text in `error`.
std::string encode_install_metadata(const InstallMetadata& metadata, std::string& error);

// A member's value, or the failure text.
template <typename T>
struct MetadataField {
  T value{};
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

// `install_metadata_string`: the trimmed value of a string member that is not blank; else
// "install metadata missing non-empty field: <key>".
MetadataField<std::string> install_metadata_string(const nlohmann::json& metadata,
                                                   std::string_view key);

// `install_metadata_i64`: "payload_size_bytes" as a JSON integer that fits 64 signed bits; else
// "install metadata missing integer field: payload_size_bytes".
MetadataField<std::int64_t> install_metadata_i64(const nlohmann::json& metadata);

// What a stored INSTALL.json must match to be reused.
struct ExpectedInstall {
  std::string_view tenant_id;
  std::string_view package_id;
  std::string_view version;
  std::string_view payload_uri;
  std::string_view payload_digest;
  std::int64_t payload_size_bytes = 0;
  std::string_view signature_fingerprint;
  std::string_view package_fingerprint;
};

// The first difference between the stored metadata and `expected`, in the fixed order of the
// reuse check; nothing when all match. On a match `source_fingerprint` receives the stored tree
// digest, which the caller compares with the tree on disk.
std::optional<std::string> install_metadata_mismatch(const nlohmann::json& metadata,
                                                     const ExpectedInstall& expected,
                                                     std::string& source_fingerprint);

}  // namespace quor::runtime::capability
