#pragma once
// The payload store's records: one per stored payload, keyed by its full payload URI
// ("quor://payloads/<payload id>"). A record is added only by a completed upload, never changed,
// and removed only by a deletion; the capability lifecycle reads records by the same URI.

#include <filesystem>
#include <string>

#include "quor/v1/common.pb.h"
#include "runtime/sync/sharded_map.h"

namespace quor::runtime::payload_transfer {

struct PayloadRecord {
  // The trimmed, validated envelope tenant of the upload.
  std::string tenant_id;
  // What clients are told: uri, "sha256:<hex>" digest, size, content and labels.
  v1::PayloadRef payload_ref;
  // The stored file, "<payload id>.bin" in the store directory.
  std::filesystem::path file_path;
};

struct PayloadTransferState {
  sync::ShardedMap<std::string, PayloadRecord> payloads;
};

}  // namespace quor::runtime::payload_transfer
