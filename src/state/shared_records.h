#pragma once
// The records of the parts every service shares: the audit trail and membership changes.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace quor::runtime {

struct AuditEntry {
  std::string entry_id;
  std::string request_id;
  std::string tenant_id;
  std::string node_id;
  std::string action;
  std::string outcome;
  std::string detail_json;
  std::int64_t timestamp_unix_ms = 0;
};

// An audit entry formed while a registry was locked, appended once the lock is released.
struct PendingAuditRecord {
  std::string request_id;
  std::string node_id;
  std::string tenant_id;
  std::string detail_json;
  std::string action;
  std::string outcome;
};

struct MembershipChange {
  std::string node_id;
  std::string reason;
  std::string tenant_id;
  std::string event_type;
  std::int64_t timestamp_unix_ms = 0;
  std::int32_t state = 0;
  std::int32_t trust_level = 0;
};

// Insertion order of a registry's keys, so that the oldest can be evicted past a limit.
struct KeyOrder {
  explicit KeyOrder(std::size_t limit) : limit(limit) {}
  std::mutex mu;
  std::deque<std::string> keys;
  std::size_t limit;
};

}  // namespace quor::runtime
