#pragma once
// Shared by the tests of the batch, fan-out and server-stream paths: the execution fixture's
// state with real children, placeable nodes, policy overrides and open circuits.

#include <string>
#include <utility>
#include <vector>

#include "execution/execution_fixture.h"
#include "services/admission/circuit_breaker.h"
#include "services/control_plane/control_plane_state.h"
#include "services/policy/policy_state.h"
#include "support/circuit_records.h"
#include "support/node_records.h"

namespace quor::testing {

class InvocationPathTest : public ExecutionTest {
 protected:
  explicit InvocationPathTest(runtime::RuntimeConfig config = {})
      : ExecutionTest(std::move(config)) {}

  // A healthy node of `tenant` at trust level 3 that lists `abilities` and the function "run".
  void put_healthy_node(const std::string& id, std::vector<std::string> abilities,
                        const std::string& tenant = "acme",
                        std::int32_t state = runtime::kNodeHealthy) {
    v1::NodeDescriptor node = node_descriptor(NodeSpec{
        .id = id, .tenant = tenant, .state = state, .trust = 3, .abilities = std::move(abilities)});
    node.add_functions("run");
    put_node(st(), std::move(node));
  }

  // An operator's live "deny" override for `action` on (node, ability) of tenant acme.
  void deny(const std::string& action, const std::string& node, const std::string& ability) {
    runtime::PolicyOverride denial;
    denial.override_id = "override-" + node + "-" + ability;
    denial.effect = "deny";
    denial.expires_at_unix_ms = kExecNow + 3'600'000;
    st().policy->overrides.insert_or_assign({"acme", action, node, ability}, std::move(denial));
  }

  // The circuit of (node, ability) open since now.
  void open_circuit(const std::string& node, const std::string& ability) {
    put_circuit(st(), node, ability,
                {.last_failure_unix_ms = kExecNow,
                 .state_changed_at_unix_ms = kExecNow,
                 .state = 2,
                 .failure_count = 5});
  }

  v1::CircuitBreakerStatus circuit(const std::string& node, const std::string& ability) {
    return runtime::admission::circuit_snapshot(st(), node, ability, "");
  }
};

}  // namespace quor::testing
