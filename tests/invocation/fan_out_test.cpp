// InvokeFanOut in-process with real children: which nodes are selected, policy denials listed
// first, the unbound answer and the default function, and the call's parallelism limit.

#include "services/invocation/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "invocation/invocation_paths_fixture.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"

namespace quor::testing {
namespace {

using runtime::invocation::handle_invoke_fan_out;

class FanOutTest : public InvocationPathTest {
 protected:
  // An empty tenant leaves the envelope unset.
  v1::InvokeFanOutResponse fan_out(v1::InvokeFanOutRequest request,
                                   const std::string& tenant = "acme") {
    if (!tenant.empty()) *request.mutable_envelope() = envelope(tenant);
    return call_unary(ctx(), handle_invoke_fan_out, std::move(request));
  }

  // With no targets, the handler chooses the nodes itself.
  static v1::InvokeFanOutRequest request(const std::string& ability,
                                         const std::vector<std::string>& targets = {}) {
    v1::InvokeFanOutRequest r;
    r.set_ability_name(ability);
    for (const auto& node : targets) r.add_targets()->set_node_id(node);
    return r;
  }

  // node id -> state of each result, in reply order.
  static std::vector<std::pair<std::string, int>> outcomes(const v1::InvokeFanOutResponse& reply) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : reply.results()) out.emplace_back(r.node_id(), r.state());
    return out;
  }
};

// Covers a healthy node, one on probation, one without cam, one in state 6, and one in another
// tenant.
TEST_F(FanOutTest, NodesAreSelectedByTenantStateAndAbility) {
  put_healthy_node("a", {"cam"});
  put_healthy_node("b", {"cam"}, "acme", runtime::kNodeProbation);
  put_healthy_node("c", {"other"});
  put_healthy_node("drained", {"cam"}, "acme", 6);
  put_healthy_node("foreign", {"cam"}, "globex");

  struct Case {
    std::string name;
    v1::InvokeFanOutRequest request;
    std::vector<std::string> nodes;  // sorted
  };
  // Unnamed, only acme nodes in healthy or probation state with the ability run; an empty ability
  // accepts any ability. Named, the unknown, foreign, drained and empty targets drop out, the
  // duplicate a runs twice, and c runs even without cam.
  const std::vector<Case> cases = {
      {"ability carried", request("cam"), {"a", "b"}},
      {"any ability", request(""), {"a", "b", "c"}},
      {"named",
       request("cam", {"foreign", "unknown", "drained", "c", "a", "a", ""}),
       {"a", "a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = fan_out(c.request);
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    std::vector<std::string> nodes;
    for (const auto& r : reply.results()) {
      nodes.push_back(r.node_id());
      EXPECT_EQ(r.state(), 5);
    }
    // Sorted because these cases check which nodes ran, not in what order.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(reply.total_count(), static_cast<int>(c.nodes.size()));
    EXPECT_EQ(reply.success_count(), static_cast<int>(c.nodes.size()));
    EXPECT_EQ(reply.failure_count(), 0);
  }
}

// n1 is denied and n2 has no binding. The denial is listed first, and n2 answers the unbound JSON
// with "invoke" as the function, since none was set.
TEST_F(FanOutTest, DeniedNodesComeFirstAndUnboundNodesAnswerTheUnboundResult) {
  put_healthy_node("n1", {"cam"});
  put_healthy_node("n2", {"cam"});
  bind_command(st(), "cam", R"(sh -c 'printf "%s" "$QUOR_FUNCTION_NAME"')");  // on n1 only
  deny("invoke", "n1", "cam");
  const auto reply = fan_out(request("cam"));
  ASSERT_EQ(reply.results_size(), 2);
  EXPECT_EQ(reply.results(0).node_id(), "n1");
  EXPECT_EQ(reply.results(0).state(), 6);
  EXPECT_EQ(reply.results(0).error().code(), "QUOR_POLICY_DENIED");
  EXPECT_EQ(reply.results(0).result_content_type(), "application/json");
  EXPECT_EQ(reply.results(1).node_id(), "n2");
  EXPECT_EQ(reply.results(1).state(), 5);
  EXPECT_EQ(
      reply.results(1).result(),
      R"({"ability":"cam","binding":"none","function":"invoke","invocation_id":"","node_id":"n2","ok":true})");
  EXPECT_EQ(reply.success_count(), 1);
  EXPECT_EQ(reply.failure_count(), 1);
}

TEST_F(FanOutTest, WithoutTenantNothingRuns) {
  put_healthy_node("n1", {"cam"});
  const auto reply = fan_out(request("cam"), "");
  EXPECT_EQ(reply.error().message(), "tenant_id is required in envelope");
  EXPECT_EQ(reply.results_size(), 0);
  // The default limit of 64 is reported even when the call is refused.
  EXPECT_EQ(reply.max_parallel(), 64);
}

// Every run appends "<" when it starts and ">" when it ends to one file.
TEST_F(FanOutTest, ParallelismBoundsHowManyNodesRunAtOnce) {
  // Each node gets its own install running a shell command that appends "<", sleeps 0.2 s, then
  // appends ">".
  TempDir dir;
  const std::string log = dir.file("runs");
  for (const char* node : {"n1", "n2", "n3"}) {
    put_healthy_node(node, {"cam"});
    bind_ability(
        st(), {.node = node,
               .ability = "cam",
               .metadata = {{"quor.exec.command", "sh -c 'printf \"<\" >> " + log +
                                                      "; sleep 0.2; printf \">\" >> " + log + "'"}},
               .install_id = std::string("install-") + node});
  }
  struct Case {
    int max_parallel;
    std::string runs;
  };
  // With one at a time the runs alternate; with three they all start before any ends.
  for (const Case& c : std::vector<Case>{{1, "<><><>"}, {3, "<<<>>>"}}) {
    SCOPED_TRACE(c.max_parallel);
    // Removed between cases so each case reads only its own markers.
    std::filesystem::remove(log);
    auto r = request("cam");
    r.set_max_parallel(c.max_parallel);
    const auto reply = fan_out(r);
    EXPECT_EQ(reply.max_parallel(), c.max_parallel);
    EXPECT_EQ(reply.success_count(), 3);
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.runs);
  }
}

}  // namespace
}  // namespace quor::testing
