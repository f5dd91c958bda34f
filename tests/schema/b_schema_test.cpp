// Schema checks for the node control plane, state sync, observe, admin and identity areas.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "quor/v1/admin.pb.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/identity.pb.h"
#include "quor/v1/observe.pb.h"
#include "quor/v1/state_sync.pb.h"

namespace {

namespace pb = google::protobuf;

// There is no client-streaming shape, because every method here is asserted not to stream from the
// client.
enum class Shape { unary, server_stream };

// One expected RPC. request and reply are short names under quor.v1.
struct Method {
  const char* name;
  const char* request;
  const char* reply;
  Shape shape;
};

// One expected service. file is the descriptor of the .proto file that must declare it.
struct Service {
  const pb::FileDescriptor* file;
  const char* name;
  std::vector<Method> methods;
};

// Short aliases keep each catalog row compact.
constexpr Shape unary = Shape::unary;
constexpr Shape server_stream = Shape::server_stream;

// Taking a generated class's descriptor links its file in and names the file the service lives in.
std::vector<Service> catalog() {
  // The order of services does not matter to the tests, but the order of methods within each
  // service does.
  return {
      {quor::v1::FailoverRequest::descriptor()->file(),
       "Admin",
       {
           {"Failover", "FailoverRequest", "FailoverResponse", unary},
           {"Snapshot", "SnapshotRequest", "SnapshotResponse", unary},
           {"Recover", "RecoverRequest", "RecoverResponse", unary},
           {"GetComponentStatus", "GetComponentStatusRequest", "GetComponentStatusResponse", unary},
           {"ReloadLimits", "ReloadLimitsRequest", "ReloadLimitsResponse", unary},
           {"ReloadBootstrapConfig", "ReloadBootstrapConfigRequest",
            "ReloadBootstrapConfigResponse", unary},
       }},
      {quor::v1::RegisterNodeRequest::descriptor()->file(),
       "ControlPlane",
       {
           {"RegisterNode", "RegisterNodeRequest", "RegisterNodeResponse", unary},
           {"Heartbeat", "HeartbeatRequest", "HeartbeatResponse", unary},
           {"DrainNode", "DrainNodeRequest", "DrainNodeResponse", unary},
           {"UndrainNode", "UndrainNodeRequest", "UndrainNodeResponse", unary},
           {"QuarantineNode", "QuarantineNodeRequest", "QuarantineNodeResponse", unary},
           {"DeregisterNode", "DeregisterNodeRequest", "DeregisterNodeResponse", unary},
           {"GetNodeTrust", "GetNodeTrustRequest", "GetNodeTrustResponse", unary},
           {"SetNodeTrust", "SetNodeTrustRequest", "SetNodeTrustResponse", unary},
           {"ListNodes", "ListNodesRequest", "ListNodesResponse", unary},
           {"GetNode", "GetNodeRequest", "GetNodeResponse", unary},
           {"ResolveNode", "ResolveNodeRequest", "ResolveNodeResponse", unary},
           {"GetDeviceOverview", "GetDeviceOverviewRequest", "GetDeviceOverviewResponse", unary},
           {"ListDeviceOverviews", "ListDeviceOverviewsRequest", "ListDeviceOverviewsResponse",
            unary},
           {"WatchMembership", "WatchMembershipRequest", "WatchMembershipResponse",
            server_stream},
       }},
      {quor::v1::RotateNodeKeyRequest::descriptor()->file(),
       "Identity",
       {
           {"RotateNodeKey", "RotateNodeKeyRequest", "RotateNodeKeyResponse", unary},
           {"RevokeNodeKey", "RevokeNodeKeyRequest", "RevokeNodeKeyResponse", unary},
           {"GetTrustRoot", "GetTrustRootRequest", "GetTrustRootResponse", unary},
           {"RotateTrustRoot", "RotateTrustRootRequest", "RotateTrustRootResponse", unary},
           {"VerifySignature", "VerifySignatureRequest", "VerifySignatureResponse", unary},
           {"ListNodeKeys", "ListNodeKeysRequest", "ListNodeKeysResponse", unary},
           {"IssueToken", "IssueTokenRequest", "IssueTokenResponse", unary},
           {"RotateToken", "RotateTokenRequest", "RotateTokenResponse", unary},
           {"RevokeToken", "RevokeTokenRequest", "RevokeTokenResponse", unary},
           {"WhoAmI", "WhoAmIRequest", "WhoAmIResponse", unary},
           {"CreateTenant", "CreateTenantRequest", "CreateTenantResponse", unary},
           {"GetTenant", "GetTenantRequest", "GetTenantResponse", unary},
           {"UpdateTenant", "UpdateTenantRequest", "UpdateTenantResponse", unary},
           {"NegotiateSessionKey", "NegotiateSessionKeyRequest", "NegotiateSessionKeyResponse",
            unary},
           {"GetSessionKey", "GetSessionKeyRequest", "GetSessionKeyResponse", unary},
       }},
      {quor::v1::HealthRequest::descriptor()->file(),
       "Observe",
       {
           {"Health", "HealthRequest", "HealthResponse", unary},
           {"GetNetworkHealth", "GetNetworkHealthRequest", "GetNetworkHealthResponse", unary},
           {"QueryAuditLog", "QueryAuditLogRequest", "QueryAuditLogResponse", unary},
           {"WatchEvents", "WatchEventsRequest", "WatchEventsResponse", server_stream},
           {"GetSLOStatus", "GetSloStatusRequest", "GetSloStatusResponse", unary},
           {"GetBurnRate", "GetBurnRateRequest", "GetBurnRateResponse", unary},
       }},
      {quor::v1::GetWorldSnapshotRequest::descriptor()->file(),
       "StateSync",
       {
           {"GetWorldSnapshot", "GetWorldSnapshotRequest", "GetWorldSnapshotResponse", unary},
           {"WatchStateChanges", "WatchStateChangesRequest", "WatchStateChangesResponse",
            server_stream},
           {"GetNodeInventory", "GetNodeInventoryRequest", "GetNodeInventoryResponse", unary},
           {"GetCapabilityInventory", "GetCapabilityInventoryRequest",
            "GetCapabilityInventoryResponse", unary},
           {"GetExecutionHistory", "GetExecutionHistoryRequest", "GetExecutionHistoryResponse",
            unary},
       }},
  };
}

// Prefixes the package, so a short name becomes the full name the pool looks up.
std::string qualified(const char* name) { return std::string("quor.v1.") + name; }

// A field as "<number> <label><type>", e.g. "4 repeated quor.v1.NodeDirective",
// "7 optional double" (proto3 optional) or "8 map<string, string>".
std::string describe(const pb::FieldDescriptor* field) {
  std::string out = std::to_string(field->number()) + " ";
  // Maps return early, so "repeated" is never printed for them even though the descriptor marks
  // them repeated.
  if (field->is_map()) {
    const pb::Descriptor* entry = field->message_type();
    // Key and value print their scalar type names, so a string-to-string map reads "map<string,
    // string>".
    return out + "map<" + entry->map_key()->type_name() + ", " + entry->map_value()->type_name() +
           ">";
  }
  if (field->is_repeated()) out += "repeated ";
  if (field->has_optional_keyword()) out += "optional ";
  // Message fields print their full name; other fields print the protobuf type name, such as
  // uint64 or double.
  if (field->message_type() != nullptr) return out + field->message_type()->full_name();
  return out + field->type_name();
}

// Looking in the whole generated pool and then comparing the file catches a service that exists
// but is declared in the wrong file.
TEST(SchemaB, ServicesDeclareTheirCatalogMethodsInOrder) {
  for (const Service& expected : catalog()) {
    SCOPED_TRACE(expected.name);
    const pb::ServiceDescriptor* service =
        pb::DescriptorPool::generated_pool()->FindServiceByName(qualified(expected.name));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file(), expected.file);
    // Asserting the count first keeps the loop from reading past the expected list.
    ASSERT_EQ(service->method_count(), static_cast<int>(expected.methods.size()));
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      const Method& want = expected.methods[static_cast<size_t>(i)];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(method->name(), want.name);
      EXPECT_EQ(method->input_type()->full_name(), qualified(want.request));
      EXPECT_EQ(method->output_type()->full_name(), qualified(want.reply));
      // Client streaming must be false for every method in these five services.
      EXPECT_FALSE(method->client_streaming());
      // server_streaming must be true exactly for the server_stream rows.
      EXPECT_EQ(method->server_streaming(), want.shape == server_stream);
    }
  }
}

// Unary replies carry header 1 and error 100; Health's reply and the watch-stream items carry
// neither. A reply that drops or misnumbers one breaks every client that reads only those two.
TEST(SchemaB, UnaryRepliesCarryHeaderAndErrorStreamItemsDoNot) {
  // Works from the catalog, so a reply type shared by several methods is checked once per method.
  for (const Service& service : catalog()) {
    for (const Method& method : service.methods) {
      SCOPED_TRACE(method.reply);
      const pb::Descriptor* reply =
          pb::DescriptorPool::generated_pool()->FindMessageTypeByName(qualified(method.reply));
      ASSERT_NE(reply, nullptr);
      const pb::FieldDescriptor* header = reply->FindFieldByNumber(1);
      const pb::FieldDescriptor* error = reply->FindFieldByNumber(100);
      // Stream items and Health's reply are bare. Every other reply in this catalog is unary and
      // must carry both fields.
      bool bare = method.shape == server_stream || std::string(method.name) == "Health";
      if (bare) {
        // The header is ruled out by name and the error by number, so a bare message may still use
        // number 1 for a field of its own.
        EXPECT_EQ(reply->FindFieldByName("header"), nullptr);
        EXPECT_EQ(error, nullptr);
        continue;
      }
      // These ASSERTs end the whole test at the first reply that lacks either field, so later
      // methods go unchecked.
      ASSERT_NE(header, nullptr);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(header->name(), "header");
      // One string comparison rules out repeated and proto3 optional and pins the message type.
      EXPECT_EQ(describe(header), "1 quor.v1.ResponseHeader");
      EXPECT_EQ(error->name(), "error");
      EXPECT_EQ(describe(error), "100 quor.v1.Error");
    }
  }
}

// Each case is one describe() string rather than separate columns. This struct shares its name
// with the field table of the other schema test, but each sits in its own file's anonymous
// namespace, so the two do not clash.
struct FieldCase {
  const char* message;
  const char* field;
  // Text in describe's format, for example "3 repeated int32".
  const char* expected;
};

TEST(SchemaB, TrickyFieldsHaveTheirNumbersTypesAndLabels) {
  // Because the label is part of each string, a field that becomes repeated, a map or proto3
  // optional fails the comparison, as does a renumbered or retyped one.
  const std::vector<FieldCase> cases = {
      // Two-byte keys, the agent card and the nested records of the node descriptor.
      {"NodeDescriptor", "labels", "8 map<string, string>"},
      {"NodeDescriptor", "resources", "9 quor.v1.ResourceSnapshot"},
      {"NodeDescriptor", "a2a_card", "15 quor.v1.A2aAgentCard"},
      {"NodeDescriptor", "online", "16 bool"},
      {"NodeDescriptor", "last_seen_unix_ms", "17 int64"},
      {"A2aAgentCard", "skills", "6 repeated quor.v1.A2aSkillSpec"},
      {"ResourceSnapshot", "disk_available_bytes", "7 uint64"},
      {"RegisterNodeRequest", "key_version", "9 uint32"},
      {"RegisterNodeRequest", "device", "13 quor.v1.DeviceMeta"},
      {"HeartbeatRequest", "channel", "6 quor.v1.ChannelSecurity"},
      {"HeartbeatResponse", "directives", "4 repeated quor.v1.NodeDirective"},
      {"HeartbeatResponse", "node_pressure", "6 quor.v1.BackpressureSignal"},
      {"HeartbeatResponse", "open_circuits", "7 repeated quor.v1.CircuitBreakerStatus"},
      {"NodeDirective", "params", "3 map<string, string>"},
      {"GetNodeTrustResponse", "trust_score", "4 uint64"},
      {"SetNodeTrustRequest", "new_trust_level", "3 int32"},
      {"ListNodesRequest", "filter_trust", "3 repeated int32"},
      {"ListNodesRequest", "filter_labels", "4 map<string, string>"},
      {"GetDeviceOverviewResponse", "installs", "3 repeated quor.v1.CapabilityInstallSummary"},
      {"GetDeviceOverviewResponse", "resources", "4 quor.v1.ResourceSnapshot"},
      {"ListDeviceOverviewsResponse", "overviews", "2 repeated quor.v1.DeviceOverview"},
      // State sync.
      {"GetWorldSnapshotResponse", "snapshot", "2 quor.v1.WorldSnapshot"},
      {"WorldSnapshot", "capabilities", "2 repeated quor.v1.WorldCapabilityEntry"},
      {"WorldSnapshot", "health", "6 quor.v1.WorldHealthSummary"},
      {"WorldCapabilityEntry", "nodes", "4 repeated quor.v1.CapabilityNodeState"},
      {"WatchStateChangesResponse", "attributes", "6 map<string, string>"},
      {"WatchStateChangesResponse", "replayed", "8 bool"},
      // Observe.
      {"HealthResponse", "uptime_ms", "2 uint64"},
      {"HealthResponse", "components", "4 map<string, string>"},
      {"GetNetworkHealthResponse", "health", "2 quor.v1.NetworkHealth"},
      {"QueryAuditLogResponse", "entries", "2 repeated quor.v1.AuditEntry"},
      {"SloObjective", "threshold", "7 optional double"},
      {"GetBurnRateResponse", "burn_rates", "2 repeated quor.v1.BurnRateEntry"},
      // Admin.
      {"ReloadLimitsRequest", "limits", "2 repeated quor.v1.LimitConfig"},
      {"LimitConfig", "value", "4 int64"},
      {"ReloadBootstrapConfigRequest", "entries", "2 repeated quor.v1.BootstrapConfigEntry"},
      {"SnapshotResponse", "size_bytes", "4 uint64"},
      {"RecoverResponse", "record_count", "3 int64"},
      {"ComponentStatus", "details", "5 map<string, string>"},
      // Identity.
      {"NodeKey", "key_version", "3 uint32"},
      {"RotateNodeKeyRequest", "old_key_version", "6 uint32"},
      {"RotateNodeKeyResponse", "new_key", "3 quor.v1.NodeKey"},
      {"VerifySignatureResponse", "key", "4 quor.v1.NodeKey"},
      {"ListNodeKeysRequest", "filter_states", "3 repeated int32"},
      {"ListNodeKeysResponse", "keys", "2 repeated quor.v1.NodeKey"},
      {"IssueTokenRequest", "scopes", "5 repeated string"},
      {"GetTrustRootResponse", "version", "4 uint32"},
      {"GetTenantResponse", "policy_overrides", "5 map<string, string>"},
      {"UpdateTenantRequest", "quota", "4 map<string, string>"},
  };
  // Missing messages and fields are ASSERTs, so the first one ends the test and later cases go
  // unchecked.
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const pb::Descriptor* message =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName(qualified(c.message));
    ASSERT_NE(message, nullptr);
    const pb::FieldDescriptor* field = message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // A single comparison covers number, label and type, and a failure prints both strings side by
    // side.
    EXPECT_EQ(describe(field), c.expected);
  }
}

}  // namespace
