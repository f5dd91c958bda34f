#include <gtest/gtest.h>

#include <map>
#include <set>

#include "control_plane/node_fixture.h"
#include "services/capability/capability_state.h"
#include "services/common/request.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/state_sync/state_sync.h"
#include "state_sync/state_fixture_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::state_sync {
namespace {

using quor::testing::call_unary;
using quor::testing::put_install;
using quor::testing::put_invocation;
using quor::testing::put_node;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

TEST(GetNodeInventory, MinimumTrustAndStates) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, "t1", "acme", kNodeSuspect, 1);
  put_node(st, "t2", "acme", kNodeProbation, 2);
  put_node(st, "t4", "acme", kNodeHealthy, 4);
  put_node(st, "t5", "acme", kNodeDrained, 5);
  put_node(st, "x", "globex", kNodeHealthy, 5);
  struct Case {
    std::int32_t min_trust;
    std::vector<std::int32_t> states;
    std::set<std::string> expected;
  };
  const Case cases[] = {{0, {}, {"t2", "t4", "t5"}},
                        {4, {}, {"t4", "t5"}},
                        {-1, {}, {"t1", "t2", "t4", "t5"}},
                        {0, {kNodeDrained, kNodeSuspect}, {"t5"}}};
  for (const auto& c : cases) {
    auto request = with_envelope(v1::GetNodeInventoryRequest{}, "acme");
    request.set_min_trust_level(c.min_trust);
    for (auto s : c.states) request.add_filter_states(s);
    std::set<std::string> ids;
    const auto reply = call_unary(f.ctx, handle_get_node_inventory, request);
    for (const auto& n : reply.nodes()) {
      ids.insert(n.node_id());
    }
    EXPECT_EQ(ids, c.expected) << c.min_trust;
  }
}

TEST(GetCapabilityInventory, NamePatterns) {
  StateFixture f;
  auto& st = f.state();
  for (const char* name : {"abc", "abc-eu", "ab*c", "xyz"}) {
    put_install(st, std::string("i-") + name, "n1", "acme", name, "1.0.0", 5);
  }
  put_install(st, "foreign", "n1", "globex", "abc", "1.0.0", 5);
  struct Case {
    const char* pattern;
    std::set<std::string> expected;
  };
  const Case cases[] = {{"", {"abc", "abc-eu", "ab*c", "xyz"}},
                        {"*", {"abc", "abc-eu", "ab*c", "xyz"}},
                        {"abc*", {"abc", "abc-eu"}},
                        {"abc", {"abc"}},
                        {"ab*c", {"ab*c"}}};
  for (const auto& c : cases) {
    auto request = with_envelope(v1::GetCapabilityInventoryRequest{}, "acme");
    request.set_name_pattern(c.pattern);
    std::set<std::string> names;
    const auto reply = call_unary(f.ctx, handle_get_capability_inventory, request);
    for (const auto& e : reply.capabilities()) {
      names.insert(e.ability_name());
      EXPECT_EQ(e.install_count(), 1) << c.pattern;
    }
    EXPECT_EQ(names, c.expected) << c.pattern;
  }
}

TEST(GetCapabilityInventory, LatestVersionCountsAndActiveNodes) {
  StateFixture f;
  auto& st = f.state();
  put_install(st, "a", "n1", "acme", "cam", "1.2.0", kInstallActivated, {"gpu", "eu"});
  put_install(st, "b", "n1", "acme", "cam", "1.10.0", kInstallActivated, {"gpu"});
  put_install(st, "c", "n2", "acme", "cam", "v1.9.9", 7, {"gpu"});
  put_install(st, "d", "n3", "acme", "mic", "latest", kInstallActivated);
  put_install(st, "e", "n3", "acme", "mic", "2.0.0", 5);

  auto request = with_envelope(v1::GetCapabilityInventoryRequest{}, "acme");
  std::map<std::string, v1::CapabilityInventoryEntry> entries;
  const auto reply = call_unary(f.ctx, handle_get_capability_inventory, request);
  for (const auto& e : reply.capabilities()) {
    entries[e.ability_name()] = e;
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["cam"].latest_version(), "1.10.0");
  EXPECT_EQ(entries["cam"].install_count(), 3);
  EXPECT_EQ(entries["cam"].active_count(), 2);
  EXPECT_EQ(
      std::vector<std::string>(entries["cam"].node_ids().begin(), entries["cam"].node_ids().end()),
      std::vector<std::string>{"n1"});
  EXPECT_EQ(entries["mic"].latest_version(), "2.0.0");

  request.add_tags("eu");
  auto tagged = call_unary(f.ctx, handle_get_capability_inventory, request);
  ASSERT_EQ(tagged.capabilities_size(), 1);
  EXPECT_EQ(tagged.capabilities(0).install_count(), 1);
  EXPECT_EQ(tagged.capabilities(0).latest_version(), "1.2.0");

  auto by_state = with_envelope(v1::GetCapabilityInventoryRequest{}, "acme");
  by_state.add_filter_states(7);
  auto deactivated = call_unary(f.ctx, handle_get_capability_inventory, by_state);
  ASSERT_EQ(deactivated.capabilities_size(), 1);
  EXPECT_EQ(deactivated.capabilities(0).latest_version(), "v1.9.9");
  EXPECT_EQ(deactivated.capabilities(0).active_count(), 0);
}

TEST(GetExecutionHistory, FiltersAndLimit) {
  StateFixture f;
  auto& st = f.state();
  put_invocation(st, "a", "acme", kInvocationCompleted, 100, "snap", "n1");
  put_invocation(st, "b", "acme", kInvocationFailed, 200, "snap", "n2");
  put_invocation(st, "c", "acme", kInvocationRunning, 300, "record", "n1");
  put_invocation(st, "x", "globex", kInvocationCompleted, 200, "snap", "n1");
  st.invocation->invocations.with_entry("b", [](InvocationRecord* r) {
    r->error = error_new("QUOR_X", "camera busy", false);
    r->elapsed_ms = 42;
  });

  struct Case {
    const char* name;
    std::int64_t after, before;
    const char* function;
    const char* node;
    std::int32_t limit;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"all", 0, 0, "", "", 0, {"req-a", "req-b", "req-c"}},
      {"after is inclusive", 200, 0, "", "", 0, {"req-b", "req-c"}},
      {"before is inclusive", 0, 200, "", "", 0, {"req-a", "req-b"}},
      {"function", 0, 0, "snap", "", 0, {"req-a", "req-b"}},
      {"node", 0, 0, "", "n1", 0, {"req-a", "req-c"}},
  };
  for (const auto& c : cases) {
    auto request = with_envelope(v1::GetExecutionHistoryRequest{}, "acme");
    request.set_after_unix_ms(c.after);
    request.set_before_unix_ms(c.before);
    request.set_function_name(c.function);
    request.set_node_id(c.node);
    request.set_limit(c.limit);
    std::set<std::string> ids;
    const auto reply = call_unary(f.ctx, handle_get_execution_history, request);
    for (const auto& e : reply.executions()) {
      ids.insert(e.request_id());
      if (e.request_id() == "req-b") {
        EXPECT_EQ(e.error_message(), "camera busy");
        EXPECT_EQ(e.elapsed_ms(), 42);
        EXPECT_EQ(e.state(), kInvocationFailed);
        EXPECT_EQ(e.node_id(), "n2");
        EXPECT_EQ(e.created_at_unix_ms(), 200);
      }
    }
    EXPECT_EQ(ids, c.expected) << c.name;
  }
  auto limited = with_envelope(v1::GetExecutionHistoryRequest{}, "acme");
  limited.set_limit(2);
  EXPECT_EQ(call_unary(f.ctx, handle_get_execution_history, limited).executions_size(), 2);
}

TEST(StateSyncQueries, RequireTheEnvelopeTenant) {
  StateFixture f;
  EXPECT_EQ(
      call_unary(f.ctx, handle_get_node_inventory, v1::GetNodeInventoryRequest{}).error().code(),
      "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(call_unary(f.ctx, handle_get_capability_inventory,
                       with_envelope(v1::GetCapabilityInventoryRequest{}, "a b"))
                .error()
                .code(),
            "QUOR_INVALID_TENANT");
  EXPECT_EQ(call_unary(f.ctx, handle_get_execution_history, v1::GetExecutionHistoryRequest{})
                .error()
                .code(),
            "QUOR_UNAUTHENTICATED");
}

}  // namespace
}  // namespace quor::runtime::state_sync
