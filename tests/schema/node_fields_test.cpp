// Fields of the node control plane, state sync, observe, admin and identity messages that are
// easy to get wrong.
#include <gtest/gtest.h>

#include "schema/schema_checks.h"

namespace quor::testing::schema {
namespace {

// Rows use the same describe() format as the invocation fields: number, repeated or optional,
// short type name, oneof. "16 bool" for NodeDescriptor.online and "17 int64" for last_seen_unix_ms
// pin fields past 15, whose tags take two bytes. "7 optional double" requires
// SloObjective.threshold to carry the proto3 optional keyword.
TEST(NodeFields, HaveTheirNumbersTypesAndLabels) {
  // Repeated int32 rows such as ListNodesRequest.filter_trust and
  // ListNodeKeysRequest.filter_states must also be packed, which expect_field checks. Repeated
  // strings and messages are not packable and skip that check.
  expect_fields({
      // Two-byte keys, the agent card and the nested records of the node descriptor.
      {"NodeDescriptor", "labels", "8 map<string, string>"},
      {"NodeDescriptor", "resources", "9 ResourceSnapshot"},
      {"NodeDescriptor", "a2a_card", "15 A2aAgentCard"},
      {"NodeDescriptor", "online", "16 bool"},
      {"NodeDescriptor", "last_seen_unix_ms", "17 int64"},
      {"A2aAgentCard", "skills", "6 repeated A2aSkillSpec"},
      {"ResourceSnapshot", "disk_available_bytes", "7 uint64"},
      {"RegisterNodeRequest", "key_version", "9 uint32"},
      {"RegisterNodeRequest", "device", "13 DeviceMeta"},
      {"HeartbeatRequest", "channel", "6 ChannelSecurity"},
      {"HeartbeatResponse", "directives", "4 repeated NodeDirective"},
      {"HeartbeatResponse", "node_pressure", "6 BackpressureSignal"},
      {"HeartbeatResponse", "open_circuits", "7 repeated CircuitBreakerStatus"},
      {"NodeDirective", "params", "3 map<string, string>"},
      {"GetNodeTrustResponse", "trust_score", "4 uint64"},
      {"SetNodeTrustRequest", "new_trust_level", "3 int32"},
      {"ListNodesRequest", "filter_trust", "3 repeated int32"},
      {"ListNodesRequest", "filter_labels", "4 map<string, string>"},
      {"GetDeviceOverviewResponse", "installs", "3 repeated CapabilityInstallSummary"},
      {"GetDeviceOverviewResponse", "resources", "4 ResourceSnapshot"},
      {"ListDeviceOverviewsResponse", "overviews", "2 repeated DeviceOverview"},
      // State sync.
      {"GetWorldSnapshotResponse", "snapshot", "2 WorldSnapshot"},
      {"WorldSnapshot", "capabilities", "2 repeated WorldCapabilityEntry"},
      {"WorldSnapshot", "health", "6 WorldHealthSummary"},
      {"WorldCapabilityEntry", "nodes", "4 repeated CapabilityNodeState"},
      {"WatchStateChangesResponse", "attributes", "6 map<string, string>"},
      {"WatchStateChangesResponse", "replayed", "8 bool"},
      // Observe.
      {"HealthResponse", "uptime_ms", "2 uint64"},
      {"HealthResponse", "components", "4 map<string, string>"},
      {"GetNetworkHealthResponse", "health", "2 NetworkHealth"},
      {"QueryAuditLogResponse", "entries", "2 repeated AuditEntry"},
      {"SloObjective", "threshold", "7 optional double"},
      {"GetBurnRateResponse", "burn_rates", "2 repeated BurnRateEntry"},
      // Admin.
      {"ReloadLimitsRequest", "limits", "2 repeated LimitConfig"},
      {"LimitConfig", "value", "4 int64"},
      {"ReloadBootstrapConfigRequest", "entries", "2 repeated BootstrapConfigEntry"},
      {"SnapshotResponse", "size_bytes", "4 uint64"},
      {"RecoverResponse", "record_count", "3 int64"},
      {"ComponentStatus", "details", "5 map<string, string>"},
      // Identity.
      {"NodeKey", "key_version", "3 uint32"},
      {"RotateNodeKeyRequest", "old_key_version", "6 uint32"},
      {"RotateNodeKeyResponse", "new_key", "3 NodeKey"},
      {"VerifySignatureResponse", "key", "4 NodeKey"},
      {"ListNodeKeysRequest", "filter_states", "3 repeated int32"},
      {"ListNodeKeysResponse", "keys", "2 repeated NodeKey"},
      {"IssueTokenRequest", "scopes", "5 repeated string"},
      {"GetTrustRootResponse", "version", "4 uint32"},
      {"GetTenantResponse", "policy_overrides", "5 map<string, string>"},
      {"UpdateTenantRequest", "quota", "4 map<string, string>"},
  });
}

}  // namespace
}  // namespace quor::testing::schema
