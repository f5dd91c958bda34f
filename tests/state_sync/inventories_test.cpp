/*
 * Exercises three StateSync query handlers: node inventory, capability inventory and execution
 * history. Each test inserts records straight into the shared runtime state through the support
 * helpers. It then calls one handler with call_unary under an "acme" envelope. Every seeding
 * includes a record from tenant "globex" that must never appear. Table cases compare the set of
 * returned ids or names, so the order of the reply does not matter. The last test confirms that
 * each handler refuses a missing or malformed envelope tenant.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "services/capability/capability_state.h"
#include "services/common/request.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/state_sync/state_sync.h"
#include "support/envelopes.h"
#include "support/install_records.h"
#include "support/invocation_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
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
  // Each node's trust level matches the digit in its id, so t4 has trust 4.
  put_node(st, {.id = "t1", .tenant = "acme", .state = kNodeSuspect, .trust = 1});
  put_node(st, {.id = "t2", .tenant = "acme", .state = kNodeProbation, .trust = 2});
  put_node(st, {.id = "t4", .tenant = "acme", .state = kNodeHealthy, .trust = 4});
  put_node(st, {.id = "t5", .tenant = "acme", .state = kNodeDrained, .trust = 5});
  put_node(st, {.id = "x", .tenant = "globex", .state = kNodeHealthy, .trust = 5});
  struct Case {
    std::int32_t min_trust;
    std::vector<std::int32_t> states;
    std::set<std::string> expected;
  };
  // t1 is left out at min_trust 0 but returned at -1. In the last case it stays out even though
  // its suspect state is among those requested, so only t5 is left.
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
    put_install(st, {.id = std::string("i-") + name,
                     .node = "n1",
                     .tenant = "acme",
                     .ability = name,
                     .version = "1.0.0",
                     .state = 5});
  }
  put_install(st, {.id = "foreign",
                   .node = "n1",
                   .tenant = "globex",
                   .ability = "abc",
                   .version = "1.0.0",
                   .state = 5});
  struct Case {
    const char* pattern;
    std::set<std::string> expected;
  };
  // An empty pattern and "*" match every name, and a trailing '*' matches by prefix. "abc" matches
  // only itself, not names that merely start with it. An inner '*', as in "ab*c", matches only
  // that literal name.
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
      // Each acme ability has a single install; the globex install of "abc" is never counted.
      EXPECT_EQ(e.install_count(), 1) << c.pattern;
    }
    EXPECT_EQ(names, c.expected) << c.pattern;
  }
}

TEST(GetCapabilityInventory, LatestVersionCountsAndActiveNodes) {
  StateFixture f;
  auto& st = f.state();
  // cam has three installs. Two are activated on n1 (1.2.0 and 1.10.0), and one is in state 7 on
  // n2 (v1.9.9). mic has "latest" activated and 2.0.0 in state 5.
  put_install(st, {.id = "a",
                   .node = "n1",
                   .tenant = "acme",
                   .ability = "cam",
                   .version = "1.2.0",
                   .state = kInstallActivated,
                   .tags = {"gpu", "eu"}});
  put_install(st, {.id = "b",
                   .node = "n1",
                   .tenant = "acme",
                   .ability = "cam",
                   .version = "1.10.0",
                   .state = kInstallActivated,
                   .tags = {"gpu"}});
  put_install(st, {.id = "c",
                   .node = "n2",
                   .tenant = "acme",
                   .ability = "cam",
                   .version = "v1.9.9",
                   .state = 7,
                   .tags = {"gpu"}});
  put_install(st, {.id = "d",
                   .node = "n3",
                   .tenant = "acme",
                   .ability = "mic",
                   .version = "latest",
                   .state = kInstallActivated});
  put_install(st, {.id = "e",
                   .node = "n3",
                   .tenant = "acme",
                   .ability = "mic",
                   .version = "2.0.0",
                   .state = 5});

  auto request = with_envelope(v1::GetCapabilityInventoryRequest{}, "acme");
  std::map<std::string, v1::CapabilityInventoryEntry> entries;
  const auto reply = call_unary(f.ctx, handle_get_capability_inventory, request);
  for (const auto& e : reply.capabilities()) {
    entries[e.ability_name()] = e;
  }
  ASSERT_EQ(entries.size(), 2u);
  // latest_version follows version order over every install, whatever its state. For cam, 1.10.0
  // beats 1.2.0 and v1.9.9. For mic, "latest" is no version, so it loses to 2.0.0 even though
  // 2.0.0 is not activated.
  EXPECT_EQ(entries["cam"].latest_version(), "1.10.0");
  EXPECT_EQ(entries["cam"].install_count(), 3);
  // active_count counts only activated installs, and node_ids lists only nodes that have one, so
  // n2 is absent.
  EXPECT_EQ(entries["cam"].active_count(), 2);
  EXPECT_EQ(
      std::vector<std::string>(entries["cam"].node_ids().begin(), entries["cam"].node_ids().end()),
      std::vector<std::string>{"n1"});
  EXPECT_EQ(entries["mic"].latest_version(), "2.0.0");

  // The tag "eu" keeps only install a, so the latest cam version becomes 1.2.0 and mic drops out.
  request.add_tags("eu");
  auto tagged = call_unary(f.ctx, handle_get_capability_inventory, request);
  ASSERT_EQ(tagged.capabilities_size(), 1);
  EXPECT_EQ(tagged.capabilities(0).install_count(), 1);
  EXPECT_EQ(tagged.capabilities(0).latest_version(), "1.2.0");

  auto by_state = with_envelope(v1::GetCapabilityInventoryRequest{}, "acme");
  // Filtering on state 7 keeps only install c, so its "v1.9.9" is reported as latest and nothing
  // counts as active.
  by_state.add_filter_states(7);
  auto deactivated = call_unary(f.ctx, handle_get_capability_inventory, by_state);
  ASSERT_EQ(deactivated.capabilities_size(), 1);
  EXPECT_EQ(deactivated.capabilities(0).latest_version(), "v1.9.9");
  EXPECT_EQ(deactivated.capabilities(0).active_count(), 0);
}

TEST(GetExecutionHistory, FiltersAndLimit) {
  StateFixture f;
  auto& st = f.state();
  put_invocation(st, {.id = "a",
                      .request_id = "req-a",
                      .tenant = "acme",
                      .node = "n1",
                      .function = "snap",
                      .state = kInvocationCompleted,
                      .created_at_unix_ms = 100});
  put_invocation(st, {.id = "b",
                      .request_id = "req-b",
                      .tenant = "acme",
                      .node = "n2",
                      .function = "snap",
                      .state = kInvocationFailed,
                      .created_at_unix_ms = 200});
  put_invocation(st, {.id = "c",
                      .request_id = "req-c",
                      .tenant = "acme",
                      .node = "n1",
                      .function = "record",
                      .state = kInvocationRunning,
                      .created_at_unix_ms = 300});
  put_invocation(st, {.id = "x",
                      .request_id = "req-x",
                      .tenant = "globex",
                      .node = "n1",
                      .function = "snap",
                      .state = kInvocationCompleted,
                      .created_at_unix_ms = 200});
  // The error and elapsed time are set on b after insertion, so the history entry must carry them
  // over from the stored record.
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
  // Both time bounds include 200, and zero means no bound. An empty function or node means no
  // filter, and limit 0 returns all three acme invocations. The globex invocation at 200 never
  // appears.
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
  // A limit of 2 caps three matches at two; which two are returned is not checked.
  auto limited = with_envelope(v1::GetExecutionHistoryRequest{}, "acme");
  limited.set_limit(2);
  EXPECT_EQ(call_unary(f.ctx, handle_get_execution_history, limited).executions_size(), 2);
}

TEST(StateSyncQueries, RequireTheEnvelopeTenant) {
  StateFixture f;
  // A request with no envelope gives UNAUTHENTICATED, while a tenant containing a space gives
  // INVALID_TENANT.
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
