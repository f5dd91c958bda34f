// Streamed execution with real children: line items while the child writes, the final item,
// the stream time limit over the whole run, invalid output, refusals, handlers, back-pressure
// through a bounded channel, and the record and audit entry of a streamed run.

#include "services/execution/stream_execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "execution/execution_fixture.h"
#include "runtime/sync/bounded_channel.h"
#include "services/execution/command_execution.h"
#include "services/invocation/invocation_state.h"

namespace quor::testing {
namespace {

using runtime::execution::NativeStreamItem;
using runtime::execution::StreamItemSink;

asio::awaitable<bool> collect(std::vector<NativeStreamItem>* items, bool accepting,
                              NativeStreamItem item) {
  items->push_back(std::move(item));
  co_return accepting;
}

class StreamExecutionTest : public ExecutionTest {
 protected:
  explicit StreamExecutionTest(runtime::RuntimeConfig config = {})
      : ExecutionTest(std::move(config)) {}

  // Every item of one run; `accepting` false acts as a receiver that has gone.
  std::vector<NativeStreamItem> stream(const std::string& ability, const std::string& input = "",
                                       bool accepting = true) {
    std::vector<NativeStreamItem> items;
    StreamItemSink sink = [&items, accepting](NativeStreamItem item) {
      return collect(&items, accepting, std::move(item));
    };
    run(runtime::execution::execute_native_stream(ctx(), std::move(sink), "n1", ability, "fn",
                                                  input));
    return items;
  }

  static std::vector<std::string> lines(const std::vector<NativeStreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (!item.final) {
        EXPECT_EQ(item.state, 4u);
        EXPECT_FALSE(item.error);
        out.push_back(item.data);
      }
    }
    return out;
  }

  static void expect_failed_final(const NativeStreamItem& item, const std::string& message) {
    EXPECT_TRUE(item.final);
    EXPECT_EQ(item.state, 6u);
    ASSERT_TRUE(item.error);
    EXPECT_EQ(item.error->code(), "QUOR_CAPABILITY_EXECUTION_FAILED");
    EXPECT_EQ(item.error->message(), message);
    EXPECT_TRUE(item.error->retryable());
    EXPECT_EQ(item.data, runtime::execution::failure_result_json("n1", "cam", "fn", message));
  }
};

TEST_F(StreamExecutionTest, LinesThenTheWholeOutput) {
  bind_command(st(), "cam", "printf 'a\\nb'");
  const auto items = stream("cam");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(lines(items), (std::vector<std::string>{"a\n", "b"}));
  EXPECT_TRUE(items[2].final);
  EXPECT_EQ(items[2].state, 5u);
  EXPECT_EQ(items[2].data, "a\nb");
  EXPECT_FALSE(items[2].error);
}

TEST_F(StreamExecutionTest, SilentCommandGivesOnlyTheFinalItem) {
  bind_command(st(), "cam", "cat");
  const auto items = stream("cam");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].state, 5u);
  EXPECT_EQ(items[0].data, runtime::execution::empty_output_result_json("n1", "cam", "fn", 0));

  // The input reaches stdin.
  const auto echoed = stream("cam", "x\ny\n");
  EXPECT_EQ(lines(echoed), (std::vector<std::string>{"x\n", "y\n"}));
}

TEST_F(StreamExecutionTest, TheStreamLimitCoversTheWholeRun) {
  bind_command(st(), "cam", "sh -c 'echo one; sleep 30'", {{"quor.exec.stream_timeout_ms", "300"}});
  const auto items = stream("cam");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].data, "one\n");
  expect_failed_final(items[1], "capability command timed out after 300ms");

  // A child that closes its output but keeps running is killed at the limit too.
  TempDir dir;
  const std::string pid_file = dir.file("child.pid");
  bind_command(st(), "cam", "sh -c 'echo $$ > " + pid_file + "; exec >&-; sleep 30'",
               {{"quor.exec.stream_timeout_ms", "300"}});
  const auto started = std::chrono::steady_clock::now();
  const auto closed = stream("cam");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(closed.size(), 1u);
  expect_failed_final(closed[0], "capability command timed out after 300ms");
  EXPECT_TRUE(process_in_file_gone_soon(pid_file));
}

TEST_F(StreamExecutionTest, InvalidUtf8EndsTheRun) {
  bind_command(st(), "cam", "printf 'ok\\n\\377\\nnever\\n'");
  const auto items = stream("cam");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].data, "ok\n");
  expect_failed_final(items[1],
                      "failed to read capability command stdout: stream did not contain valid "
                      "UTF-8");
}

TEST_F(StreamExecutionTest, NonZeroExitNamesOnlyTheStatus) {
  bind_command(st(), "cam", "sh -c 'echo x; echo err >&2; exit 4'");
  const auto items = stream("cam");
  ASSERT_EQ(items.size(), 2u);
  expect_failed_final(items[1], "capability command exited with status ExitStatus(ExitStatus(4))");
}

TEST_F(StreamExecutionTest, HandlersAndUnboundCapabilitiesGiveOneFinalItem) {
  auto record = node_record({.id = "n1", .tenant = "acme", .state = runtime::kNodeHealthy});
  record.node.set_online(true);
  put_node(st(), std::move(record));
  const auto session = stream("session_bridge", "{\"action\":\"shutdown\"}");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_TRUE(session[0].final);
  EXPECT_EQ(session[0].state, 5u);
  EXPECT_EQ(session[0].data, "{\"_v\":1,\"entries\":[\"daemon shutting down\"],\"ok\":true}");

  const auto unbound = stream("nothing", "abc");
  ASSERT_EQ(unbound.size(), 1u);
  EXPECT_EQ(unbound[0].data,
            runtime::execution::empty_output_result_json("n1", "nothing", "fn", 3));
}

TEST_F(StreamExecutionTest, RecordAndAuditOfAStreamedRun) {
  put_node(st(), {.id = "n1", .tenant = "acme", .state = runtime::kNodeHealthy});
  bind_command(st(), "cam", "printf 'a\\nb\\n'");
  const auto items = stream("cam", "", false);  // the receiver has gone: the run goes on
  ASSERT_EQ(items.size(), 3u);
  const auto audit = audit_entries();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "interop.invoke");
  EXPECT_EQ(audit[0].outcome, "success");
  EXPECT_EQ(audit[0].tenant_id, "acme");
  EXPECT_EQ(audit[0].detail_json,
            "{\"capability\":\"cam\",\"elapsed_ms\":0,\"function\":\"fn\",\"streaming\":true}");
  const auto stored = st().invocation->invocations.get(audit[0].request_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reason, "native_layer=execution_stream,capability=cam");
  EXPECT_EQ(stored->state, 5);
  EXPECT_EQ(stored->result, "a\nb\n");
}

TEST_F(StreamExecutionTest, ABoundedChannelHoldsTheChildBack) {
  constexpr int kLines = 20000;
  bind_command(st(), "cam", "seq 1 " + std::to_string(kLines));
  runtime::sync::BoundedChannel<NativeStreamItem> channel(4);
  std::vector<NativeStreamItem> received;
  std::thread consumer([&channel, &received] {
    while (auto item = channel.recv_blocking()) {
      const bool last = item->final;
      received.push_back(std::move(*item));
      if (last) return;
    }
  });
  run(runtime::execution::execute_native_stream(ctx(), runtime::execution::send_items_to(channel),
                                                "n1", "cam", "fn", ""));
  consumer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kLines) + 1);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(received[static_cast<std::size_t>(i)].data, std::to_string(i + 1) + "\n");
  }
  EXPECT_TRUE(received.back().final);
  EXPECT_EQ(received.back().state, 5u);
}

runtime::RuntimeConfig one_stream_call_per_window() {
  runtime::RuntimeConfig config;
  config.rate_limit_per_window = 1;
  return config;
}

class StreamRateLimited : public StreamExecutionTest {
 protected:
  StreamRateLimited() : StreamExecutionTest(one_stream_call_per_window()) {}
};

TEST_F(StreamRateLimited, ARefusedRunSendsOneFinalItemAndLeavesNoTrace) {
  bind_command(st(), "cam", "printf x");
  EXPECT_EQ(stream("cam").size(), 2u);
  const auto refused = stream("cam");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].final);
  EXPECT_EQ(refused[0].state, 6u);
  EXPECT_TRUE(refused[0].data.empty());
  EXPECT_EQ(refused[0].elapsed_ms, 0);
  EXPECT_EQ(refused[0].error->code(), "QUOR_RATE_LIMITED");
  EXPECT_EQ(refused[0].error->message(), "native execution rate limited, retry_after_ms=60000");
  EXPECT_EQ(audit_entries().size(), 1u);
  EXPECT_EQ(st().invocation->invocations.size(), 1u);
}

}  // namespace
}  // namespace quor::testing
