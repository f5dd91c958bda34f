// The native execution entry: the three results (unbound, binding failure, executed) and the
// content type that follows the binding.

#include "services/execution/native_execution.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "execution/execution_fixture.h"

namespace quor::testing {
namespace {

using runtime::execution::BindingError;
using runtime::execution::Executed;
using runtime::execution::NativeExecutionResult;
using runtime::execution::Unbound;

class NativeExecutionTest : public ExecutionTest {
 protected:
  NativeExecutionResult execute(const std::string& ability, const std::string& input = "") {
    return run(runtime::execution::execute_native(ctx(), "n1", ability, "fn", input));
  }
};

TEST_F(NativeExecutionTest, UnboundCapabilitiesRunNothing) {
  bind_ability(st(), {.ability = "plain", .metadata = {{"unrelated", "x"}}});
  EXPECT_TRUE(std::holds_alternative<Unbound>(execute("plain")));
  EXPECT_TRUE(std::holds_alternative<Unbound>(execute("never-installed")));
  EXPECT_EQ(runtime::execution::unbound_invocation_result("n1", "plain", "fn", "inv-1"),
            "{\"ability\":\"plain\",\"binding\":\"none\",\"function\":\"fn\",\"invocation_id\":"
            "\"inv-1\",\"node_id\":\"n1\",\"ok\":true}");
  EXPECT_EQ(runtime::execution::unbound_invocation_result("n\"1", "c", "f", ""),
            "{\"ability\":\"c\",\"binding\":\"none\",\"function\":\"f\",\"invocation_id\":\"\","
            "\"node_id\":\"n\\\"1\",\"ok\":true}");
}

TEST_F(NativeExecutionTest, AMissingPackageIsABindingFailureAndStartsNothing) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  bind_command(st(), "cam", "touch " + marker);
  st().capability->packages.clear();
  const NativeExecutionResult result = execute("cam");
  ASSERT_TRUE(std::holds_alternative<BindingError>(result));
  EXPECT_EQ(std::get<BindingError>(result).code, "QUOR_CAPABILITY_BINDING_INVALID");
  EXPECT_EQ(std::get<BindingError>(result).message,
            "activated install install-cam has invalid package binding");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(NativeExecutionTest, ContentTypeFollowsTheBinding) {
  bind_command(st(), "json", "sh -c 'cat; printf \"%s\" \"$QUOR_FUNCTION_NAME\"'");
  const NativeExecutionResult printed = execute("json", "{\"a\":");
  ASSERT_TRUE(std::holds_alternative<Executed>(printed));
  EXPECT_EQ(std::get<Executed>(printed).content_type, "application/octet-stream");
  EXPECT_EQ(std::get<Executed>(printed).outcome.state, 5u);
  EXPECT_EQ(std::get<Executed>(printed).outcome.output, "{\"a\":fn");

  // A failed command is still labelled by its binding.
  bind_command(st(), "failing", "false");
  const NativeExecutionResult failed = execute("failing");
  ASSERT_TRUE(std::holds_alternative<Executed>(failed));
  EXPECT_EQ(std::get<Executed>(failed).content_type, "application/octet-stream");
  EXPECT_EQ(std::get<Executed>(failed).outcome.state, 6u);

  auto record = node_record({.id = "n1", .tenant = "acme", .state = runtime::kNodeHealthy});
  record.node.set_online(true);
  put_node(st(), std::move(record));
  const NativeExecutionResult session = execute("session_bridge", "{\"action\":\"shutdown\"}");
  ASSERT_TRUE(std::holds_alternative<Executed>(session));
  EXPECT_EQ(std::get<Executed>(session).content_type, "application/json");
  EXPECT_EQ(std::get<Executed>(session).outcome.output,
            "{\"_v\":1,\"entries\":[\"daemon shutting down\"],\"ok\":true}");
}

}  // namespace
}  // namespace quor::testing
