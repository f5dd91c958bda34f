/*
 * Writes the install record an ability root keeps and reads it back for the reuse check.
 * `encode_install_metadata` builds a JSON object from the fifteen fields and pretty-prints it. The
 * two readers each take one member from a parsed record and return either its value or a fixed
 * failure text. `install_metadata_mismatch` runs those readers over the stored record in a fixed
 * order and stops at the first failure or difference. Only when every compared field matches does
 * it hand back the stored source fingerprint.
 */
#include "services/capability/install_metadata.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/text.h"

namespace quor::runtime::capability {

namespace {

// This is the only integer member the reuse check reads, so `install_metadata_i64` takes no key
// and always reads this one.
constexpr std::string_view kSizeKey = "payload_size_bytes";

}  // namespace

std::string encode_install_metadata(const InstallMetadata& m, std::string& error) {
  // nlohmann::json keeps object members in a std::map, so they come out in byte order of their
  // keys whatever order they are set in.
  nlohmann::json doc = {
      {"ability_name", m.ability_name},
      {"ability_package_root", m.ability_package_root},
      {"ability_root", m.ability_root},
      {"ability_source_root", m.ability_source_root},
      {"archive_extracted", m.archive_extracted},
      {"materialized_at_unix_ms", m.materialized_at_unix_ms},
      {"package_fingerprint", m.package_fingerprint},
      {"package_id", m.package_id},
      {"payload_digest", m.payload_digest},
      {"payload_size_bytes", m.payload_size_bytes},
      {"payload_uri", m.payload_uri},
      {"signature_fingerprint", m.signature_fingerprint},
      {"source_fingerprint", m.source_fingerprint},
      {"tenant_id", m.tenant_id},
      {"version", m.version},
  };
  // With its default strict error handler, `dump` throws when a string is not valid UTF-8. A field
  // with such bytes therefore returns an empty text and sets `error`. On success `error` is left
  // as it was.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return {};
  }
}

MetadataField<std::string> install_metadata_string(const nlohmann::json& metadata,
                                                   std::string_view key) {
  // One text covers every case: a record that is not an object, an absent member, a non-string
  // member and a value that is blank after trimming. Callers cannot tell these cases apart.
  const std::string missing = "install metadata missing non-empty field: " + std::string(key);
  if (!metadata.is_object()) return {{}, missing};
  const auto member = metadata.find(key);
  if (member == metadata.end() || !member->is_string()) return {{}, missing};
  // The value is trimmed as a view into the JSON's own string and copied only when returned. For
  // example, "  abc " yields "abc".
  const std::string_view value = trim_unicode(member->get_ref<const std::string&>());
  if (value.empty()) return {{}, missing};
  return {std::string(value), {}};
}

// `is_number_integer` is also true for unsigned values, so the unsigned branch must come first to
// do its range check. For example, 9223372036854775808 is refused, while -5 passes through the
// signed branch. A float such as 12.0 matches neither branch and is refused.
MetadataField<std::int64_t> install_metadata_i64(const nlohmann::json& metadata) {
  const std::string missing = "install metadata missing integer field: " + std::string(kSizeKey);
  if (!metadata.is_object()) return {0, missing};
  const auto member = metadata.find(kSizeKey);
  if (member == metadata.end()) return {0, missing};
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {0, missing};
    }
    return {static_cast<std::int64_t>(value), {}};
  }
  if (member->is_number_integer()) return {member->get<std::int64_t>(), {}};
  return {0, missing};
}

// When a stored member is missing or blank, the result is the reader's "missing" text rather than
// a mismatch. Only the digest mismatch shows both values; every other mismatch names just the key.
std::optional<std::string> install_metadata_mismatch(const nlohmann::json& metadata,
                                                     const ExpectedInstall& expected,
                                                     std::string& source_fingerprint) {
  struct TextCheck {
    std::string_view key;
    std::string_view expected;
  };
  const TextCheck leading[] = {{"tenant_id", expected.tenant_id},
                               {"package_id", expected.package_id},
                               {"version", expected.version},
                               {"payload_uri", expected.payload_uri}};
  for (const auto& check : leading) {
    auto stored = install_metadata_string(metadata, check.key);
    if (!stored.ok()) return stored.error;
    if (stored.value != check.expected) {
      return "install metadata " + std::string(check.key) + " mismatch";
    }
  }
  auto digest = install_metadata_string(metadata, "payload_digest");
  if (!digest.ok()) return digest.error;
  if (digest.value != expected.payload_digest) {
    return "install metadata payload_digest mismatch (stored=" + digest.value +
           ", expected=" + std::string(expected.payload_digest) + ")";
  }
  auto size = install_metadata_i64(metadata);
  if (!size.ok()) return size.error;
  if (size.value != expected.payload_size_bytes) {
    return std::string("install metadata payload_size_bytes mismatch");
  }
  const TextCheck trailing[] = {{"signature_fingerprint", expected.signature_fingerprint},
                                {"package_fingerprint", expected.package_fingerprint}};
  for (const auto& check : trailing) {
    auto stored = install_metadata_string(metadata, check.key);
    if (!stored.ok()) return stored.error;
    if (stored.value != check.expected) {
      return "install metadata " + std::string(check.key) + " mismatch";
    }
  }
  // `source_fingerprint` is written only on this path. Any earlier return leaves the caller's
  // string untouched.
  auto recorded = install_metadata_string(metadata, "source_fingerprint");
  if (!recorded.ok()) return recorded.error;
  source_fingerprint = std::move(recorded.value);
  return std::nullopt;
}

}  // namespace quor::runtime::capability
