// A method whose operation encodes its own reply: gRPC gets its bytes as they are, in its blocks,
// and a status from the operation still ends the call.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor/v1/observe.pb.h"
#include "rpc/method_row.h"
#include "support/run_outcome.h"
#include "support/state_fixture.h"

namespace quor::runtime::rpc {
namespace {

using quor::testing::run_outcome;
using quor::testing::StateFixture;

// Builds a reply of 20000 entries, each with an id, a small JSON detail and its index as
// timestamp, so the encoding runs to hundreds of kilobytes; each call rebuilds the same reply.
v1::QueryAuditLogResponse big_reply() {
  v1::QueryAuditLogResponse reply;
  reply.mutable_header()->set_status("completed");
  for (int i = 0; i < 20000; ++i) {
    auto& entry = *reply.add_entries();
    entry.set_entry_id("audit-" + std::to_string(i));
    entry.set_detail_json(R"({"n":)" + std::to_string(i) + "}");
    entry.set_timestamp_unix_ms(i);
  }
  return reply;
}

// Concatenates the slices from Dump in order, so the bytes can be compared with SerializeAsString
// however they are split.
std::string bytes_of(MessageBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.bytes().Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// With refuse set, the operation returns a status without encoding anything; otherwise it streams
// the serialized reply into MappedBytesOutput and returns what finish() produces.
MethodRow encoding_row(bool refuse) {
  return unary_encoded<v1::QueryAuditLogRequest, v1::QueryAuditLogResponse>(
      "test.Encoded", "Query",
      [refuse](const RuntimeContext&, v1::QueryAuditLogRequest,
               OperationContext&) -> asio::awaitable<Outcome<MappedBytes>> {
        if (refuse) co_return Status(StatusCode::RESOURCE_EXHAUSTED, "too big");
        MappedBytesOutput out;
        big_reply().SerializeToZeroCopyStream(&out);
        co_return out.finish();
      });
}

TEST(EncodedReply, ReachesGrpcAsTheOperationEncodedIt) {
  StateFixture f;
  for (const bool refuse : {false, true}) {
    const MethodRow row = encoding_row(refuse);
    v1::QueryAuditLogRequest request;
    OperationContext call;
    // The invoker is stored in a variant; std::get throws, and so fails the test, if the row holds
    // another invoker kind.
    auto outcome = run_outcome(std::get<UnaryInvoker>(row.invoker)(f.ctx, request, call));
    if (refuse) {
      ASSERT_FALSE(outcome.has_reply());
      EXPECT_EQ(outcome.status().code, StatusCode::RESOURCE_EXHAUSTED);
      continue;
    }
    ASSERT_TRUE(outcome.has_reply());
    // Byte equality with SerializeAsString shows that the operation's own bytes are passed on
    // unchanged.
    EXPECT_EQ(bytes_of(outcome.reply()), big_reply().SerializeAsString());
  }
}

}  // namespace
}  // namespace quor::runtime::rpc
