/*
 * Checks the RPC service catalog against the protobuf descriptors in the generated pool. shape_of
 * derives each method's expected call shape from its descriptor's streaming flags. schema_services
 * lists the services in the server's registration order, and the first test walks them in step
 * with the catalog rows, so the row order must match that order exactly. The other tests pin
 * per-service and per-shape counts, request types shared between unary and streaming methods, and
 * exact path lookup once a query suffix is dropped.
 */
#include "rpc/catalog.h"
#include "services/stream/stream_state.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quor::runtime::rpc {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;

// Maps the two streaming flags onto the four shapes; for example, client and server streaming both
// true gives bidirectional, and both false gives unary.
CallShape shape_of(const MethodDescriptor& method) {
  if (method.client_streaming()) {
    return method.server_streaming() ? CallShape::bidirectional : CallShape::client_streaming;
  }
  return method.server_streaming() ? CallShape::server_streaming : CallShape::unary;
}

// The schema's services as protoc generated them, in registration order of the server.
std::vector<const google::protobuf::ServiceDescriptor*> schema_services() {
  const std::vector<std::string> registration_order = {"ControlPlane",    "CapabilityLifecycle",
                                                       "Invocation",      "MissionControl",
                                                       "Policy",          "Observe",
                                                       "Identity",        "Admin",
                                                       "StateSync",       "Interop",
                                                       "Stream",          "Voice",
                                                       "PayloadTransfer", "Federation"};
  std::vector<const google::protobuf::ServiceDescriptor*> services;
  for (const auto& name : registration_order) {
    // FindServiceByName returns null for a name absent from the generated pool, which the first
    // test turns into an assertion failure rather than a crash.
    services.push_back(DescriptorPool::generated_pool()->FindServiceByName("quor.v1." + name));
  }
  return services;
}

TEST(CatalogTest, EveryMethodOfTheSchemaHasOneRowWithItsShapeAndTypes) {
  const auto& rows = service_catalog().rows();
  // One index runs across every service, so rows must follow service registration order and,
  // within a service, the descriptor's method order.
  std::size_t index = 0;
  for (const auto* service : schema_services()) {
    ASSERT_NE(service, nullptr);
    for (int m = 0; m < service->method_count(); ++m, ++index) {
      const MethodDescriptor& method = *service->method(m);
      // Stops the test before rows[index] if the catalog holds fewer rows than the schema has
      // methods.
      ASSERT_LT(index, rows.size());
      const MethodRow& row = rows[index];
      SCOPED_TRACE(method.full_name());
      EXPECT_EQ(row.service, service->full_name());
      EXPECT_EQ(row.method, method.name());
      EXPECT_EQ(row.path, "/" + service->full_name() + "/" + method.name());
      EXPECT_EQ(row.shape, shape_of(method));
      // Request and reply are compared as descriptor pointers, so they must come from the same
      // generated pool.
      EXPECT_EQ(row.request, method.input_type());
      EXPECT_EQ(row.reply, method.output_type());
      EXPECT_EQ(row.request_prototype->GetDescriptor(), method.input_type());
      // find must return the address of this very row, which also shows that each path maps to one
      // row.
      EXPECT_EQ(service_catalog().find(row.path), &row);
    }
  }
  // Ensures the catalog has no rows beyond the schema's methods.
  EXPECT_EQ(index, rows.size());
}

TEST(CatalogTest, HoldsTheFourteenServicesWithTheirMethodCountsAndShapes) {
  std::map<std::string, int> per_service;
  std::map<CallShape, int> per_shape;
  for (const MethodRow& row : service_catalog().rows()) {
    ++per_service[row.service];
    ++per_shape[row.shape];
  }
  const std::map<std::string, int> expected = {
      {"quor.v1.Admin", 6},           {"quor.v1.CapabilityLifecycle", 23},
      {"quor.v1.ControlPlane", 14},   {"quor.v1.Federation", 7},
      {"quor.v1.Identity", 15},       {"quor.v1.Interop", 13},
      {"quor.v1.Invocation", 11},     {"quor.v1.MissionControl", 12},
      {"quor.v1.Observe", 6},         {"quor.v1.Policy", 9},
      {"quor.v1.StateSync", 5},       {"quor.v1.Stream", 7},
      {"quor.v1.PayloadTransfer", 4}, {"quor.v1.Voice", 16}};
  EXPECT_EQ(per_service, expected);
  // 148 is the sum of the per-service counts above, and 131 + 15 + 1 + 1 per shape also gives 148.
  EXPECT_EQ(service_catalog().rows().size(), 148u);
  EXPECT_EQ(per_shape[CallShape::unary], 131);
  EXPECT_EQ(per_shape[CallShape::server_streaming], 15);
  EXPECT_EQ(per_shape[CallShape::client_streaming], 1);
  EXPECT_EQ(per_shape[CallShape::bidirectional], 1);
}

TEST(CatalogTest, SharedRequestTypesServeBothShapes) {
  const Catalog& catalog = service_catalog();
  const auto* call = catalog.find("/quor.v1.Interop/CallMCPTool");
  const auto* call_stream = catalog.find("/quor.v1.Interop/CallMCPToolStream");
  const auto* send = catalog.find("/quor.v1.Interop/SendA2ATask");
  const auto* send_stream = catalog.find("/quor.v1.Interop/StreamA2ATask");
  ASSERT_TRUE(call && call_stream && send && send_stream);
  // Both rows point at one request descriptor while keeping different shapes.
  EXPECT_EQ(call->request, call_stream->request);
  EXPECT_EQ(call->shape, CallShape::unary);
  EXPECT_EQ(call_stream->shape, CallShape::server_streaming);
  EXPECT_EQ(send->request, send_stream->request);
  EXPECT_EQ(send_stream->shape, CallShape::server_streaming);
}

TEST(CatalogTest, PathsMatchExactlyOnceTheQueryIsDropped) {
  const Catalog& catalog = service_catalog();
  const MethodRow* health = catalog.find("/quor.v1.Observe/Health");
  ASSERT_NE(health, nullptr);
  EXPECT_TRUE(health->implemented());

  struct Case {
    const char* path;
    bool is_health;
  };
  // Only the query is stripped, so "?" with nothing after it still matches. Case changes, a
  // trailing slash or space, percent-encoding, a missing leading slash, a truncated path, an
  // unknown service and the empty string all miss.
  const Case cases[] = {
      {"/quor.v1.Observe/Health?x=1", true},
      {"/quor.v1.Observe/Health?", true},
      {"/quor.v1.Observe/health", false},
      {"/quor.v1.Observe/Health/", false},
      {"/quor.v1.Observe/Health ", false},
      {"/quor.v1.Observe/%48ealth", false},
      {"quor.v1.Observe/Health", false},
      {"/quor.v1.Observe/", false},
      {"/quor.v1.Observe", false},
      {"/quor.v1.Nothing/Health", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A match must be the same row pointer as the direct lookup, not just an equal row.
    EXPECT_EQ(catalog.find(c.path), c.is_health ? health : nullptr);
  }
}

}  // namespace
}  // namespace quor::runtime::rpc
