// A method whose reply can run to many megabytes: the reply is encoded off the call workers into
// the same bytes as any other reply, and a reply whose call ended meanwhile is dropped unsent.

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

std::string bytes_of(MessageBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.bytes().Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

MethodRow big_reply_row() {
  return unary_large_reply<v1::QueryAuditLogRequest, v1::QueryAuditLogResponse>(
      "test.Large", "Query",
      [](const RuntimeContext&, v1::QueryAuditLogRequest,
         OperationContext&) -> asio::awaitable<Outcome<v1::QueryAuditLogResponse>> {
        co_return big_reply();
      });
}

TEST(LargeReply, IsEncodedAsAnyReplyAndDroppedOnceItsCallEnded) {
  StateFixture f;
  const MethodRow row = big_reply_row();
  for (const bool ended : {false, true}) {
    v1::QueryAuditLogRequest request;
    OperationContext call;
    if (ended) call.done.cancel();
    auto outcome = run_outcome(std::get<UnaryInvoker>(row.invoker)(f.ctx, request, call));
    if (ended) {
      ASSERT_FALSE(outcome.has_reply());
      EXPECT_EQ(outcome.status().code, StatusCode::CANCELLED);
      continue;
    }
    ASSERT_TRUE(outcome.has_reply());
    EXPECT_EQ(bytes_of(outcome.reply()), big_reply().SerializeAsString());
  }
}

}  // namespace
}  // namespace quor::runtime::rpc
