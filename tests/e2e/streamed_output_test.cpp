// A child that writes 100,000 short lines as fast as it can, streamed through every path that
// streams a child's output on the real quor_runtime binary: each line arrives once and in order,
// and the terminal item reports how the child really ended.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/bound_abilities.h"
#include "quor/v1/interop.grpc.pb.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

constexpr const char* kStreamedTenant = "acme";
constexpr const char* kStreamedNode = "node-a";
constexpr int kLines = 100000;

// What every streamed path says about one item.
struct Item {
  std::string payload;
  int state = 0;
  bool terminal = false;
  std::string error_code;
};

// The ability, tool and skill of a child that ends well, and of one that fails after its lines.
struct Child {
  const char* ability;
  const char* tool;
  const char* skill;
  int final_state;
  const char* final_error;
};
constexpr Child kSucceeds{"count", "count_lines", "count-skill", 5, ""};
constexpr Child kFails{"count_fail", "count_fail_lines", "count-fail-skill", 6,
                       "QUOR_CAPABILITY_EXECUTION_FAILED"};

template <typename Message>
Item item_of(const Message& m) {
  return Item{m.payload(), m.state(), m.terminal(), m.error().code()};
}

// The streamed paths a child's output takes.
enum class Path { invoke_server_stream, mcp_tool_stream, a2a_task_stream };

const char* method_of(Path path) {
  switch (path) {
    case Path::invoke_server_stream:
      return "InvokeServerStream";
    case Path::mcp_tool_stream:
      return "CallMCPToolStream";
    case Path::a2a_task_stream:
      return "StreamA2ATask";
  }
  return "";
}

void PrintTo(Path path, std::ostream* out) { *out << method_of(path); }

class StreamedOutputE2e : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    runtime_ = RuntimeProcess::start();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    invocation_ = v1::Invocation::NewStub(runtime_->channel());
    interop_ = v1::Interop::NewStub(runtime_->channel());
    BoundAbilities abilities(runtime_->channel());
    abilities.register_node(kStreamedTenant, kStreamedNode);
    const std::string lines = "seq " + std::to_string(kLines);
    for (const auto& [child, command] :
         {std::pair{kSucceeds, lines}, std::pair{kFails, "sh -c '" + lines + "; exit 3'"}}) {
      // The stream limit leaves room for slow (sanitized) builds, and no output schema judges
      // the lines: only their delivery and the child's outcome are under test.
      abilities.bind(kStreamedTenant, child.ability, command, {kStreamedNode},
                     {{"quor.exec.stream_timeout_ms", "600000"},
                      {"mcp.tool_name", child.tool},
                      {"mcp.output_schema", ""},
                      {"a2a.skill_id", child.skill},
                      {"a2a.output_schema", ""}});
    }
  }

  // Reads the stream that `open` starts to its end.
  template <typename Message, typename Open>
  std::vector<Item> read_all(Open open) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    auto reader = open(&ctx);
    std::vector<Item> items;
    Message message;
    while (reader->Read(&message)) items.push_back(item_of(message));
    const grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return items;
  }

  std::vector<Item> invoke_stream(const Child& child) {
    v1::InvokeServerStreamRequest request;
    *request.mutable_envelope() = envelope(kStreamedTenant);
    request.mutable_target()->set_ability_name(child.ability);
    request.set_function_name("run");
    return read_all<v1::InvokeServerStreamResponse>(
        [&](grpc::ClientContext* c) { return invocation_->InvokeServerStream(c, request); });
  }

  std::vector<Item> tool_stream(const Child& child) {
    v1::CallMcpToolRequest request;
    *request.mutable_envelope() = envelope(kStreamedTenant);
    request.set_tool_name(child.tool);
    request.set_arguments("{}");
    return read_all<v1::McpToolStreamChunk>(
        [&](grpc::ClientContext* c) { return interop_->CallMCPToolStream(c, request); });
  }

  std::vector<Item> task_stream(const Child& child) {
    v1::SendA2aTaskRequest request;
    *request.mutable_envelope() = envelope(kStreamedTenant);
    request.set_target_agent_id(kStreamedNode);
    request.set_skill_id(child.skill);
    request.set_input("{}");
    return read_all<v1::StreamA2aTaskResponse>(
        [&](grpc::ClientContext* c) { return interop_->StreamA2ATask(c, request); });
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Invocation::Stub> invocation_;
  std::unique_ptr<v1::Interop::Stub> interop_;
};

TEST_P(StreamedOutputE2e, EveryLineOfAFastChildArrivesInOrderBeforeItsRealOutcome) {
  for (const Child& child : {kSucceeds, kFails}) {
    SCOPED_TRACE(child.ability);
    std::vector<Item> items;
    switch (GetParam()) {
      case Path::invoke_server_stream:
        items = invoke_stream(child);
        break;
      case Path::mcp_tool_stream:
        items = tool_stream(child);
        break;
      case Path::a2a_task_stream:
        items = task_stream(child);
        break;
    }
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kLines) + 1);
    for (int i = 0; i < kLines; ++i) {
      const Item& item = items[static_cast<std::size_t>(i)];
      if (item.payload != std::to_string(i + 1) + "\n" || item.state != 4 || item.terminal) {
        FAIL() << "item " << i << ": '" << item.payload << "' in state " << item.state;
      }
    }
    EXPECT_TRUE(items.back().terminal);
    EXPECT_EQ(items.back().state, child.final_state);
    EXPECT_EQ(items.back().error_code, child.final_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamedOutputE2e,
                         ::testing::Values(Path::invoke_server_stream, Path::mcp_tool_stream,
                                           Path::a2a_task_stream),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return std::string(method_of(info.param));
                         });

}  // namespace
}  // namespace quor::testing
