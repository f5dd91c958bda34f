// Routing and frame rules of the real quor_runtime binary, through raw gRPC calls: the bytes of
// each case are sent as given, so every status comes from the runtime's own rules.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor/v1/common.pb.h"
#include "quor/v1/observe.pb.h"
#include "rpc/catalog.h"
#include "rpc/raw_call.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

const std::string kHealth = "/quor.v1.Observe/Health";
const std::string kDecodePrefix = "failed to decode Protobuf message: ";

class RoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = RuntimeProcess::start().release();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  static RuntimeProcess* runtime_;
};

RuntimeProcess* RoutingTest::runtime_ = nullptr;

// Field 1 as a length-delimited value that makes the whole message `total` bytes long.
std::string message_of_size(std::size_t total) {
  const std::size_t content = total - 1 - 4;  // key byte, 4-byte length prefix
  std::string out = "\x0a";
  std::size_t n = content;
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((n & 0x7f) | (i < 3 ? 0x80 : 0)));
    n >>= 7;
  }
  out.append(content, 'x');
  return out;
}

// One field of every wire type, none of which HealthRequest declares.
std::string unknown_fields() {
  std::string out = "\x08\x96\x01";             // 1: varint
  out += std::string("\x12\x03") + "abc";       // 2: length-delimited
  out += std::string("\xa1\x06") + "1234abcd";  // 100: 64-bit
  out += "\x1b\x08\x01\x1c";                    // 3: group holding a varint
  out += std::string("\x2d") + "1234";          // 5: 32-bit
  return out;
}

std::string nested_groups(int depth) {
  return std::string(depth, '\x0b') + std::string(depth, '\x0c');
}

TEST_F(RoutingTest, HealthAnswersItsReply) {
  const auto reply = raw_call(runtime_->channel(), kHealth, {""});
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  v1::HealthResponse health;
  ASSERT_TRUE(health.ParseFromString(reply.messages[0]));
  EXPECT_EQ(health.status(), "initializing");
  EXPECT_EQ(health.version(), "0.41.5");
  EXPECT_EQ(health.components().size(), 4u);
  for (const char* key : {"control_plane", "invocation", "stream", "storage"}) {
    EXPECT_EQ(health.components().count(key), 1u) << key;
  }
}

struct FrameCase {
  const char* name;
  std::string path;
  std::vector<std::string> frames;
  grpc::StatusCode code;
  std::string message;  // expected status text when not OK
};

class RoutingFrameTest : public RoutingTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RoutingFrameTest, AnswersWithTheRulesStatus) {
  const FrameCase& c = GetParam();
  const auto reply = raw_call(runtime_->channel(), c.path, c.frames);
  EXPECT_EQ(reply.status.error_code(), c.code) << reply.status.error_message();
  if (c.code == grpc::StatusCode::OK) {
    EXPECT_EQ(reply.messages.size(), 1u);
  } else {
    EXPECT_EQ(reply.status.error_message(), c.message);
    EXPECT_TRUE(reply.messages.empty());
  }
}

const grpc::StatusCode kOk = grpc::StatusCode::OK;
const grpc::StatusCode kInternal = grpc::StatusCode::INTERNAL;
const grpc::StatusCode kUnimplemented = grpc::StatusCode::UNIMPLEMENTED;

INSTANTIATE_TEST_SUITE_P(
    Frames, RoutingFrameTest,
    ::testing::Values(
        FrameCase{"empty_request", kHealth, {""}, kOk, ""},
        FrameCase{"unknown_fields_of_every_wire_type", kHealth, {unknown_fields()}, kOk, ""},
        FrameCase{"two_messages", kHealth, {"", "\x08\x01"}, kOk, ""},
        FrameCase{"query_part", kHealth + "?probe=1", {""}, kOk, ""},
        FrameCase{"exactly_4_mib", kHealth, {message_of_size(4'194'304)}, kOk, ""},
        FrameCase{"100_nested_groups", kHealth, {nested_groups(100)}, kOk, ""},
        FrameCase{"no_message", kHealth, {}, kInternal, "Missing request message."},
        FrameCase{"bad_second_message",
                  kHealth,
                  {"", "\x0f"},
                  kInternal,
                  kDecodePrefix + "invalid wire type value: 7"},
        FrameCase{"over_4_mib",
                  kHealth,
                  {message_of_size(4'194'305)},
                  grpc::StatusCode::OUT_OF_RANGE,
                  "Error, decoded message length too large: found 4194305 bytes, the limit is: "
                  "4194304 bytes"},
        FrameCase{"wire_type_6",
                  kHealth,
                  {"\x0e"},
                  kInternal,
                  kDecodePrefix + "invalid wire type value: 6"},
        FrameCase{"tag_0",
                  kHealth,
                  {std::string("\x00\x01", 2)},
                  kInternal,
                  kDecodePrefix + "invalid tag value: 0"},
        FrameCase{
            "varint_cut_off", kHealth, {"\x08\x80"}, kInternal, kDecodePrefix + "invalid varint"},
        FrameCase{"key_above_32_bits",
                  kHealth,
                  {"\x88\x80\x80\x80\x10"},
                  kInternal,
                  kDecodePrefix + "invalid key value: 4294967304"},
        FrameCase{"length_past_the_end",
                  kHealth,
                  {"\x0a\x05"
                   "ab"},
                  kInternal,
                  kDecodePrefix + "buffer underflow"},
        FrameCase{"stray_end_group",
                  kHealth,
                  {"\x0c"},
                  kInternal,
                  kDecodePrefix + "unexpected end group tag"},
        FrameCase{"101_nested_groups",
                  kHealth,
                  {nested_groups(101)},
                  kInternal,
                  kDecodePrefix + "recursion limit reached"},
        FrameCase{"method_in_lower_case", "/quor.v1.Observe/health", {""}, kUnimplemented, ""},
        FrameCase{"trailing_slash", kHealth + "/", {""}, kUnimplemented, ""},
        FrameCase{"undeclared_method", "/quor.v1.Observe/Nothing", {""}, kUnimplemented, ""},
        FrameCase{"service_prefix_alone", "/quor.v1.Observe/", {""}, kUnimplemented, ""},
        FrameCase{
            "service_outside_the_catalog", "/quor.v1.Nothing/Health", {""}, kUnimplemented, ""}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Rows that no operation serves yet answer UNIMPLEMENTED in every shape, without reading.
TEST_F(RoutingTest, RowsWithoutAnOperationAnswerUnimplemented) {
  int checked = 0;
  for (const auto& row : runtime::rpc::service_catalog().rows()) {
    if (row.implemented()) continue;
    SCOPED_TRACE(row.path);
    const auto reply = raw_call(runtime_->channel(), row.path, {""});
    EXPECT_EQ(reply.status.error_code(), kUnimplemented);
    EXPECT_TRUE(reply.messages.empty());
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "every method has its operation";
}

// An empty request of the row's type, with an envelope naming a tenant when the type has one, so
// that a watch stays open.
std::string request_with_tenant(const runtime::rpc::MethodRow& row) {
  std::unique_ptr<google::protobuf::Message> request(row.request_prototype->New());
  const auto* envelope = row.request->FindFieldByName("envelope");
  if (envelope != nullptr && envelope->message_type() == v1::Envelope::descriptor()) {
    auto* fields = request->GetReflection()->MutableMessage(request.get(), envelope);
    static_cast<v1::Envelope*>(fields)->set_tenant_id("tenant-e2e");
  }
  return request->SerializeAsString();
}

// ctrl-c while a client holds a server stream open: the runtime ends the stream and exits
// without waiting out the per-call time limit (300 s here).
TEST(RoutingShutdownTest, CtrlCEndsOpenServerStreams) {
  const runtime::rpc::MethodRow* watch = nullptr;
  for (const auto& row : runtime::rpc::service_catalog().rows()) {
    if (row.implemented() && row.shape == runtime::rpc::CallShape::server_streaming) {
      watch = &row;
      break;
    }
  }
  if (watch == nullptr) GTEST_SKIP() << "no server-streaming method has its operation yet";

  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  auto channel = runtime->channel();
  RawCall call(channel, watch->path);
  call.write(request_with_tenant(*watch));
  call.writes_done();
  // Sent is not yet served: a server told to stop before the call reached it drops the call.
  ASSERT_TRUE(call.read_headers());
  // A watcher reads all the time; it sees the end of the stream when the runtime goes down.
  grpc::Status ended;
  std::thread watcher([&call, &ended] {
    std::string item;
    while (call.read(item)) {
    }
    ended = call.finish();
  });
  const auto exit_status = runtime->stop(SIGINT, std::chrono::seconds(20));
  watcher.join();
  ASSERT_TRUE(exit_status.has_value()) << "runtime still running after ctrl-c";
  EXPECT_EQ(*exit_status, 0);
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE) << ended.error_message();
}

}  // namespace
}  // namespace quor::testing
