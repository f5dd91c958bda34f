// The install state machine and its four CapabilityLifecycle methods: which changes are
// accepted, the order of the refusals, the node's `abilities` upkeep, and the audit entry and
// event of an accepted change.

#include "services/capability/install_transitions.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sync/broadcast.h"
#include "services/capability/capability_state.h"
#include "support/envelopes.h"
#include "support/install_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"
#include "support/watches.h"

namespace quor::testing {
namespace {

using runtime::CapabilityInstall;
using runtime::capability::CapabilityEvent;
using runtime::capability::transition_install_state;
using runtime::capability::TransitionOutcome;

// The fixtures' clock is set to this value. activated_at and event timestamps are expected to
// equal it.
constexpr std::int64_t kTransitionsNow = 1'700'000'000'000;

class InstallTransitions : public ::testing::Test {
 protected:
  runtime::RuntimeState& st() { return f_.state(); }

  // Dereferences without a check, so the id must have been put first.
  CapabilityInstall install(const std::string& id) { return *st().capability->installs.get(id); }
  // Assumes the node is registered, and dereferences the record without a check.
  std::vector<std::string> abilities(const std::string& node) {
    const auto record = st().control_plane->nodes.get(node);
    return {record->node.abilities().begin(), record->node.abilities().end()};
  }

  // An empty configuration and the fixed clock value.
  StateFixture f_{{}, kTransitionsNow};
};

TEST_F(InstallTransitions, AcceptsExactlyTheChangesOfTheTable) {
  // The only (from, to) pairs the state machine accepts. Every other pair with from in 5..9 and to
  // in 6..9 must be refused.
  const std::set<std::pair<std::uint32_t, std::uint32_t>> allowed = {
      {5, 6}, {6, 7}, {6, 8}, {6, 9}, {7, 6}, {7, 9}, {8, 6}, {8, 9}};
  put_node(st(), {.id = "n1", .tenant = "acme"});
  int n = 0;
  // 5 sources times 4 targets gives 20 pairs, each on a new install id, so every transition starts
  // from a fresh install at revision 1.
  for (std::uint32_t from = 5; from <= 9; ++from) {
    for (std::uint32_t to = 6; to <= 9; ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      const std::string id = "i" + std::to_string(++n);
      put_install(st(), {.id = id,
                         .node = "n1",
                         .tenant = "acme",
                         .ability = "cam",
                         .version = "1.0.0",
                         .state = from});
      // Node and tenant match the install, so the only possible refusal is the transition itself.
      const auto result = transition_install_state(st(), id, "n1", "acme", to, kTransitionsNow);
      const CapabilityInstall after = install(id);
      if (allowed.contains({from, to})) {
        const auto& outcome = std::get<TransitionOutcome>(result);
        EXPECT_EQ(outcome.previous_state, from);
        EXPECT_EQ(outcome.ability_name, "cam");
        EXPECT_EQ(outcome.node_id, "n1");
        EXPECT_EQ(outcome.version, "1.0.0");
        EXPECT_EQ(after.state, to);
        // An accepted change raises the revision from 1 to 2, while a refusal leaves it at 1.
        EXPECT_EQ(after.revision, 2u);
        // Only a move to 6 stamps activated_at with the given time; every other target leaves it
        // at 0.
        EXPECT_EQ(after.activated_at_unix_ms, to == 6 ? kTransitionsNow : 0);
      } else {
        const auto& error = std::get<v1::Error>(result);
        EXPECT_EQ(error.code(), "QUOR_CAPABILITY_INVALID_TRANSITION");
        EXPECT_EQ(error.message(), "cannot transition capability from state " +
                                       std::to_string(from) + " to " + std::to_string(to));
        EXPECT_FALSE(error.retryable());
        EXPECT_TRUE(error.context().empty());
        EXPECT_EQ(after.state, from);
        EXPECT_EQ(after.revision, 1u);
        EXPECT_EQ(after.activated_at_unix_ms, 0);
      }
    }
  }
}

TEST_F(InstallTransitions, RefusalsComeInOrderAndChangeNothing) {
  put_node(st(), {.id = "n1", .tenant = "acme"});
  put_install(st(), {.id = "i1", .node = "n1", .tenant = "acme", .ability = "cam"});
  struct Case {
    std::string install_id, node_id, tenant, code, message;
  };
  // Each case corrects one more of install id, node and tenant. The error therefore shows the
  // checks run in order: existence, then node, then tenant.
  const std::vector<Case> cases = {
      {"nope", "n9", "globex", "QUOR_INSTALL_NOT_FOUND", "install not found"},
      {"i1", "n9", "globex", "QUOR_INSTALL_NODE_MISMATCH",
       "install does not belong to requested node"},
      {"i1", "n1", "globex", "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto result =
        transition_install_state(st(), c.install_id, c.node_id, c.tenant, 6, kTransitionsNow);
    const auto& error = std::get<v1::Error>(result);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_FALSE(error.retryable());
    EXPECT_TRUE(error.context().empty());
  }
  // After all refusals the install keeps its first state and revision, and n1 gained no ability.
  EXPECT_EQ(install("i1").state, runtime::kInstallInstalled);
  EXPECT_EQ(install("i1").revision, 1u);
  EXPECT_TRUE(abilities("n1").empty());
}

// The node lists cam while at least one of its cam installs is in state 6. Other abilities such as
// mic are left alone, and cam is appended after them.
TEST_F(InstallTransitions, NodeKeepsTheAbilityWhileAnyInstallOfItIsActivated) {
  put_node(st(), {.id = "n1", .tenant = "acme", .abilities = {"mic"}});
  put_install(st(), {.id = "i1", .node = "n1", .tenant = "acme", .ability = "cam"});
  put_install(st(), {.id = "i2", .node = "n1", .tenant = "acme", .ability = "cam"});
  auto move = [&](const std::string& id, std::uint32_t target) {
    ASSERT_TRUE(std::holds_alternative<TransitionOutcome>(
        transition_install_state(st(), id, "n1", "acme", target, kTransitionsNow)));
  };
  using V = std::vector<std::string>;
  move("i1", 6);
  EXPECT_EQ(abilities("n1"), (V{"mic", "cam"}));
  move("i2", 6);
  EXPECT_EQ(abilities("n1"), (V{"mic", "cam"}));
  // i2 is still in state 6, so cam stays.
  move("i1", 7);
  EXPECT_EQ(abilities("n1"), (V{"mic", "cam"}));
  // i1 is in 7 and i2 leaves for 9, so no cam install is in state 6 and cam is removed.
  move("i2", 9);
  EXPECT_EQ(abilities("n1"), (V{"mic"}));
  move("i1", 6);
  EXPECT_EQ(abilities("n1"), (V{"mic", "cam"}));
  // i1 was again the only cam install in state 6, so moving it to 8 removes cam.
  move("i1", 8);
  EXPECT_EQ(abilities("n1"), (V{"mic"}));
}

// The transition applies even with no node record, and no record is created for the missing node.
TEST_F(InstallTransitions, InstallOfAnUnregisteredNodeStillMoves) {
  put_install(st(), {.id = "i1", .node = "gone", .tenant = "acme", .ability = "cam"});
  EXPECT_TRUE(std::holds_alternative<TransitionOutcome>(
      transition_install_state(st(), "i1", "gone", "acme", 6, kTransitionsNow)));
  EXPECT_FALSE(st().control_plane->nodes.contains("gone"));
  EXPECT_EQ(install("i1").state, runtime::kInstallActivated);
}

// What one method call reports: the reply's state, error code and extra text field.
struct Reported {
  std::int32_t state = 0;
  std::string error_code;
  std::string extra;
  std::string request_id;
};

using MethodCall = std::function<Reported(const runtime::RuntimeContext&, const v1::Envelope*)>;

// Builds a call for one request type. The envelope is copied only when given, so nullptr sends a
// request without a tenant; node and install are always n1 and i1.
template <typename Request, typename Op, typename Extra>
MethodCall method_call(Op op, Extra extra) {
  return [op, extra](const runtime::RuntimeContext& ctx, const v1::Envelope* env) {
    Request request;
    if (env != nullptr) *request.mutable_envelope() = *env;
    request.set_node_id("n1");
    request.set_install_id("i1");
    const auto reply = call_unary(ctx, op, request);
    // Even refused calls complete; the refusal is carried in the reply's error.
    EXPECT_EQ(reply.header().status(), "completed");
    return Reported{reply.state(), reply.error().code(), extra(reply), reply.header().request_id()};
  };
}

struct MethodCase {
  std::string name;
  std::uint32_t from;
  std::uint32_t target;
  MethodCall call;
  std::string detail;
  std::string extra;
};

// For each method: a state it is accepted from, the state it leads to, the detail JSON expected in
// both audit and event, and the expected extra field.
std::vector<MethodCase> method_cases() {
  namespace cap = runtime::capability;
  // Used for methods whose reply has no extra field, so they report empty.
  auto none = [](const auto&) { return std::string(); };
  return {
      {"ability.activated", 5, 6,
       method_call<v1::ActivateCapabilityRequest>(
           cap::handle_activate_capability,
           [](const v1::ActivateCapabilityResponse& r) { return r.policy_decision_id(); }),
       R"({"ability_name":"cam","install_id":"i1","version":"1.2.0"})", ""},
      {"ability.deactivated", 6, 7,
       method_call<v1::DeactivateCapabilityRequest>(cap::handle_deactivate_capability, none),
       R"({"ability_name":"cam","install_id":"i1"})", ""},
      {"ability.rolled_back", 6, 8,
       method_call<v1::RollbackCapabilityRequest>(
           cap::handle_rollback_capability,
           [](const v1::RollbackCapabilityResponse& r) { return r.rolled_back_to_version(); }),
       R"({"ability_name":"cam","install_id":"i1","rolled_back_to_version":"1.2.0"})", "1.2.0"},
      {"ability.revoked", 8, 9,
       method_call<v1::RevokeCapabilityRequest>(cap::handle_revoke_capability, none),
       R"({"ability_name":"cam","install_id":"i1"})", ""},
  };
}

// Each accepted method writes exactly one audit entry and sends one event, both carrying the same
// detail and the caller's tenant and node.
TEST(InstallTransitionMethods, AuditThenAnnounceTheChange) {
  for (const auto& m : method_cases()) {
    SCOPED_TRACE(m.name);
    // A fresh state per method, so the single audit entry and event can only come from that
    // method.
    StateFixture f({}, kTransitionsNow);
    put_node(f.state(), {.id = "n1", .tenant = "acme"});
    put_install(f.state(), {.id = "i1",
                            .node = "n1",
                            .tenant = "acme",
                            .ability = "cam",
                            .version = "1.2.0",
                            .state = m.from});
    // Subscribed before the call, because take_pending only returns what was sent after
    // subscribing.
    auto receiver = f.state().capability->events->subscribe();
    const v1::Envelope env = envelope("acme");

    const Reported reported = m.call(f.ctx, &env);
    EXPECT_EQ(reported.state, static_cast<std::int32_t>(m.target));
    EXPECT_EQ(reported.error_code, "");
    EXPECT_EQ(reported.extra, m.extra);

    const auto audit = f.state().audit_ring.snapshot();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].action, m.name);
    EXPECT_EQ(audit[0].outcome, "success");
    EXPECT_EQ(audit[0].request_id, reported.request_id);
    EXPECT_EQ(audit[0].tenant_id, "acme");
    EXPECT_EQ(audit[0].node_id, "n1");
    EXPECT_EQ(audit[0].detail_json, m.detail);

    const auto events = take_pending<CapabilityEvent>(receiver);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, m.name);
    EXPECT_EQ(events[0].node_id, "n1");
    EXPECT_EQ(events[0].ability_name, "cam");
    EXPECT_EQ(events[0].version, "1.2.0");
    EXPECT_EQ(events[0].state, m.target);
    EXPECT_EQ(events[0].previous_state, m.from);
    EXPECT_EQ(events[0].detail, m.detail);
    EXPECT_EQ(events[0].install_id, "i1");
    EXPECT_EQ(events[0].timestamp_unix_ms, kTransitionsNow);
    // rfind at position 0 checks that the event id starts with cap_evt-.
    EXPECT_EQ(events[0].event_id.rfind("cap_evt-", 0), 0u);
  }
}

TEST(InstallTransitionMethods, RefusedCallsAuditAndAnnounceNothing) {
  for (const auto& m : method_cases()) {
    SCOPED_TRACE(m.name);
    StateFixture f({}, kTransitionsNow);
    put_node(f.state(), {.id = "n1", .tenant = "acme"});
    // Revoked is final, so every method is refused.
    put_install(f.state(), {.id = "i1",
                            .node = "n1",
                            .tenant = "acme",
                            .ability = "cam",
                            .state = runtime::kInstallRevoked});
    auto receiver = f.state().capability->events->subscribe();
    const v1::Envelope env = envelope("acme");

    // Refused by the transition check, so the state is 0 and no extra field is filled.
    const Reported refused = m.call(f.ctx, &env);
    EXPECT_EQ(refused.state, 0);
    EXPECT_EQ(refused.error_code, "QUOR_CAPABILITY_INVALID_TRANSITION");
    EXPECT_EQ(refused.extra, "");

    // Without an envelope the call is refused as unauthenticated, yet the header still carries a
    // generated request id starting with req-.
    const Reported no_tenant = m.call(f.ctx, nullptr);
    EXPECT_EQ(no_tenant.state, 0);
    EXPECT_EQ(no_tenant.error_code, "QUOR_UNAUTHENTICATED");
    EXPECT_EQ(no_tenant.request_id.rfind("req-", 0), 0u);

    EXPECT_TRUE(f.state().audit_ring.snapshot().empty());
    EXPECT_TRUE(take_pending<CapabilityEvent>(receiver).empty());
    // Revision 1 shows that neither refused call wrote to the install.
    EXPECT_EQ(f.state().capability->installs.get("i1")->revision, 1u);
  }
}

}  // namespace
}  // namespace quor::testing
