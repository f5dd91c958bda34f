// The embedded protocol catalog against the checked-in file and the schema's generated
// descriptors.
#include "catalog/protocol_catalog.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quor/v1/admin.pb.h"
#include "quor/v1/capability.pb.h"
#include "quor/v1/control.pb.h"
#include "quor/v1/federation.pb.h"
#include "quor/v1/identity.pb.h"
#include "quor/v1/interop.pb.h"
#include "quor/v1/invoke.pb.h"
#include "quor/v1/mission.pb.h"
#include "quor/v1/observe.pb.h"
#include "quor/v1/policy.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "quor/v1/stream.pb.h"
#include "quor/v1/transfer.pb.h"
#include "quor/v1/voice.pb.h"

namespace {

namespace catalog = quor::bridge::catalog;
using Entry = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Every schema file that declares services; naming a message of each keeps its descriptors
// linked in.
std::vector<const google::protobuf::FileDescriptor*> schema_files() {
  namespace v1 = quor::v1;
  // Listed in no particular order; the test that uses these sorts them by file name before
  // building its expectations.
  return {v1::FailoverRequest::descriptor()->file(),
          v1::CapabilityPackageRef::descriptor()->file(),
          v1::NodeDescriptor::descriptor()->file(),
          v1::NodeKey::descriptor()->file(),
          v1::McpToolSpec::descriptor()->file(),
          v1::InvokeRequest::descriptor()->file(),
          v1::MissionStep::descriptor()->file(),
          v1::HealthRequest::descriptor()->file(),
          v1::PolicyRule::descriptor()->file(),
          v1::GetWorldSnapshotRequest::descriptor()->file(),
          v1::StreamFrame::descriptor()->file(),
          v1::UploadPayloadRequest::descriptor()->file(),
          v1::VoiceCodecProfile::descriptor()->file(),
          v1::FederatedNodeEntry::descriptor()->file()};
}

// Maps the two streaming flags to the catalog's shape names, e.g. client and server streaming both
// true gives "bidi_stream", and both false gives "unary".
std::string shape_of(const google::protobuf::MethodDescriptor& method) {
  if (method.client_streaming()) return method.server_streaming() ? "bidi_stream" : "client_stream";
  return method.server_streaming() ? "server_stream" : "unary";
}

// An unopenable path yields an empty string, which the test that calls this refuses with its first
// assertion.
std::string read_binary(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The embedded text must equal the checked-in file byte for byte, and that file uses CRLF line
// endings throughout, ending in a closing brace and bracket.
TEST(ProtocolCatalog, EmbeddedTextIsTheCheckedInFile) {
  const std::string file = read_binary(QUOR_PROTOCOL_CATALOG_JSON);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(catalog::embedded_protocol_catalog(), file);
  EXPECT_EQ(file.substr(file.size() - 6), "}\r\n]\r\n");
  // Walks every line feed in the file and requires a carriage return just before each one.
  for (std::size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) {
    ASSERT_EQ(file[at - 1], '\r') << "line feed without carriage return at " << at;
  }
}

TEST(ProtocolCatalog, MatchesTheSchemaDescriptorsExceptTheExcludedMethods) {
  auto files = schema_files();
  // The catalog is compared as an ordered vector, so its entries must follow file names in sorted
  // order and, within each file, the services and methods in their declaration order.
  std::sort(files.begin(), files.end(),
            [](const auto* a, const auto* b) { return a->name() < b->name(); });
  const std::set<std::pair<std::string, std::string>> excluded_methods = {
      {"Interop", "GetMCPToolDetail"}, {"Interop", "BridgeCall"}, {"Voice", "ListCalls"}};
  std::vector<Entry> expected;
  std::set<std::pair<std::string, std::string>> left_out;
  for (const auto* file : files) {
    // Keeps only the base name, e.g. "quor/v1/voice.proto" becomes "voice.proto".
    const std::string proto = file->name().substr(file->name().rfind('/') + 1);
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        // The whole Federation service is dropped along with three single methods, and every
        // skipped pair is recorded so that the count below can check the total.
        if (service->name() == "Federation" ||
            excluded_methods.count({service->name(), method->name()}) > 0) {
          left_out.insert({service->name(), method->name()});
          continue;
        }
        expected.emplace_back(service->name(), method->name(),
                              "/quor.v1." + service->name() + "/" + method->name(),
                              shape_of(*method), proto);
      }
    }
  }
  // Ten methods in all are left out: the three named ones plus every method of Federation.
  EXPECT_EQ(left_out.size(), 10u);
  std::vector<Entry> actual;
  for (const auto& e : catalog::load_protocol_catalog()) {
    actual.emplace_back(e.service, e.rpc, e.path, e.shape, e.proto);
  }
  EXPECT_EQ(actual, expected);
  // Pins the catalog's size, so adding or removing a method in the schema changes this number as
  // well as the comparison above.
  EXPECT_EQ(actual.size(), 138u);
}

}  // namespace
