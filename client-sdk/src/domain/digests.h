#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::sdk {

// "sha256:" followed by the 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sdk_sha256_tag(std::string_view bytes);

// The package fingerprint the runtime also records: the tag of the six values joined by
// line feeds.
std::string sdk_package_fingerprint(std::string_view package_id, std::string_view version,
                                    std::string_view digest, std::string_view payload_uri,
                                    std::int64_t payload_size_bytes,
                                    std::string_view signature_fingerprint);

// The task id of an agent task: the trimmed task id, else "a2a-task-" and 24 hexadecimal digits
// of the SHA-256 of the trimmed idempotency key, else the empty text.
std::string derive_a2a_task_id(const std::optional<std::string>& task_id,
                               const std::optional<std::string>& idempotency_key);

}  // namespace quor::sdk
