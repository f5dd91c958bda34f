// The execution binding: which install is read, the session tool's built-in rule, the number
// rule of the time limits, the roots, and the invalid and unbound answers.

#include "services/execution/execution_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "execution/execution_fixture.h"

namespace quor::testing {
namespace {

using runtime::execution::BindingError;
using runtime::execution::ExecutionBinding;
using runtime::execution::resolve_execution_binding;
using runtime::execution::Unbound;

class ExecutionBindingTest : public ExecutionTest {
 protected:
  // The default node is n1, the node on which bind_ability places installs, so resolution finds
  // them unless a test asks for another node.
  runtime::execution::BindingResolution resolve(const std::string& ability,
                                                const std::string& node = "n1") {
    return resolve_execution_binding(st(), node, ability);
  }

  // When the resolution is not a binding this records a non-fatal failure naming the ability and
  // returns an empty binding, so the test can go on with its remaining checks.
  ExecutionBinding bound(const std::string& ability) {
    auto resolution = resolve(ability);
    EXPECT_TRUE(std::holds_alternative<ExecutionBinding>(resolution)) << ability;
    if (auto* binding = std::get_if<ExecutionBinding>(&resolution)) return *binding;
    return {};
  }

  // Each call replaces the n1 record, tenant acme, with the given health state and online flag, so
  // successive cases do not mix.
  void put_session_node(std::int32_t state, bool online) {
    auto record = node_record({.id = "n1", .tenant = "acme", .state = state});
    record.node.set_online(online);
    put_node(st(), std::move(record));
  }
};

// The built-in session_bridge binds only on a node that is online and either healthy or on
// probation. Suspect, drained, offline or unregistered nodes give Unbound, and so does the name
// with different letter case. The built-in has a handler, no command, no root, and 10000 ms for
// both limits.
TEST_F(ExecutionBindingTest, SessionBridgeIsBuiltInOnReadyNodesOnly) {
  struct Case {
    std::int32_t state;
    bool online;
    bool bound;
  };
  for (const Case& c :
       {Case{runtime::kNodeHealthy, true, true}, Case{runtime::kNodeProbation, true, true},
        Case{runtime::kNodeSuspect, true, false}, Case{runtime::kNodeDrained, true, false},
        Case{runtime::kNodeHealthy, false, false}}) {
    SCOPED_TRACE(std::to_string(c.state) + (c.online ? " online" : " offline"));
    put_session_node(c.state, c.online);
    auto resolution = resolve("session_bridge");
    ASSERT_EQ(std::holds_alternative<ExecutionBinding>(resolution), c.bound);
    if (c.bound) {
      const auto& binding = std::get<ExecutionBinding>(resolution);
      EXPECT_EQ(binding.handler, "session_bridge");
      EXPECT_FALSE(binding.command);
      EXPECT_FALSE(binding.ability_root);
      EXPECT_EQ(binding.timeout_ms, 10000u);
      EXPECT_EQ(binding.stream_timeout_ms, 10000u);
    } else {
      EXPECT_TRUE(std::holds_alternative<Unbound>(resolution));
    }
  }
  EXPECT_TRUE(std::holds_alternative<Unbound>(resolve("session_bridge", "unregistered")));
  EXPECT_TRUE(std::holds_alternative<Unbound>(resolve("Session_bridge")));
}

// An activated install named session_bridge takes precedence over the built-in even on a ready
// node. Because its package carries no exec keys, the result is Unbound and not the built-in
// handler.
TEST_F(ExecutionBindingTest, AnInstalledSessionBridgeWithoutExecKeysIsUnbound) {
  put_session_node(runtime::kNodeHealthy, true);
  bind_ability(st(), {.ability = "session_bridge", .metadata = {{"other", "x"}}});
  EXPECT_TRUE(std::holds_alternative<Unbound>(resolve("session_bridge")));
}

// The second install copies the first and then changes its id, package and version. Its package
// carries command "new", and its activation at 1000 is later than the first install's 900.
TEST_F(ExecutionBindingTest, TheMostRecentActivatedInstallIsRead) {
  // Two packages of one capability: the later activation wins, whatever the install time.
  bind_ability(st(), {.ability = "cam",
                      .metadata = {{"quor.exec.command", "old"}},
                      .install_id = "i-old",
                      .installed_at_unix_ms = 100,
                      .activated_at_unix_ms = 900});
  put_package(st(), "acme", "pkg-cam-new", "2.0.0", "cam", {{"quor.exec.command", "new"}});
  runtime::CapabilityInstall newer = *st().capability->installs.get("i-old");
  newer.install_id = "i-new";
  newer.package_id = "pkg-cam-new";
  newer.version = "2.0.0";
  newer.installed_at_unix_ms = 500;
  newer.activated_at_unix_ms = 1000;
  put_install(st(), newer);
  EXPECT_EQ(bound("cam").command, "new");

  // A deactivated install does not count, however recent.
  st().capability->installs.with_entry(
      "i-new", [](runtime::CapabilityInstall* i) { i->state = runtime::kInstallDeactivated; });
  EXPECT_EQ(bound("cam").command, "old");
}

// A valid value is an optional sign and digits with surrounding blanks allowed, and it is clamped
// to the range 100 to 120000: 50 becomes 100 and 500000 becomes 120000. Anything else falls back
// to 10000, including negatives, fractions, exponents, hex, expressions, a bare sign, empty text
// and numbers too large to hold.
TEST_F(ExecutionBindingTest, TimeLimitsFollowTheNumberRule) {
  struct Case {
    std::string value;
    std::uint64_t timeout_ms;
  };
  const std::vector<Case> cases = {
      {"50", 100},        {"99", 100},     {"100", 100},   {" 2500 ", 2500},
      {"+2500", 2500},    {"-5", 10000},   {"2.5", 10000}, {"1e3", 10000},
      {"", 10000},        {"+", 10000},    {"-", 10000},   {"99999999999999999999", 10000},
      {"500000", 120000}, {"0x10", 10000}, {"1+2", 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("timeout \"" + c.value + "\"");
    bind_command(st(), "cam", "true", {{"quor.exec.timeout_ms", c.value}});
    const ExecutionBinding binding = bound("cam");
    EXPECT_EQ(binding.timeout_ms, c.timeout_ms);
    // Without its own key the stream limit takes the command limit.
    EXPECT_EQ(binding.stream_timeout_ms, c.timeout_ms);
  }
}

// The stream limit is clamped to 100 to 3600000: 9000000 becomes 3600000 and 7 becomes 100. An
// invalid stream value falls back to the command limit, 3000 here, and not to the 10000 default.
TEST_F(ExecutionBindingTest, StreamLimitHasItsOwnRange) {
  struct Case {
    std::string timeout;
    std::string stream_timeout;
    std::uint64_t stream_timeout_ms;
  };
  const std::vector<Case> cases = {
      {"", "600000", 600000},
      {"", "9000000", 3600000},
      {"", "7", 100},
      {"3000", "abc", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_timeout);
    std::map<std::string, std::string> metadata = {
        {"quor.exec.stream_timeout_ms", c.stream_timeout}};
    if (!c.timeout.empty()) metadata["quor.exec.timeout_ms"] = c.timeout;
    bind_command(st(), "cam", "true", metadata);
    EXPECT_EQ(bound("cam").stream_timeout_ms, c.stream_timeout_ms);
  }
}

// The metadata keys must match exactly, so "quor.exec.commandx" is ignored. Handler and command
// values are trimmed of blanks, tabs and newlines, and a value that is only whitespace counts as
// absent. A handler on its own leaves the command empty.
TEST_F(ExecutionBindingTest, HandlerAndCommandAreTrimmedAndBlankMeansAbsent) {
  bind_ability(st(), {.ability = "blank", .metadata = {{"quor.exec.handler", "   "}}});
  EXPECT_TRUE(std::holds_alternative<Unbound>(resolve("blank")));

  bind_ability(st(), {.ability = "none", .metadata = {{"quor.exec.commandx", "true"}}});
  EXPECT_TRUE(std::holds_alternative<Unbound>(resolve("none")));

  bind_ability(st(), {.ability = "both",
                      .metadata = {{"quor.exec.handler", " take_photo "},
                                   {"quor.exec.command", "\techo hi\n"}}});
  const ExecutionBinding both = bound("both");
  EXPECT_EQ(both.handler, "take_photo");
  EXPECT_EQ(both.command, "echo hi");

  bind_ability(st(), {.ability = "handler", .metadata = {{"quor.exec.handler", "take_photo"}}});
  EXPECT_FALSE(bound("handler").command);
}

// Roots keep their surrounding spaces, so " /srv/cam " stays as written, while a root that is only
// whitespace becomes absent.
TEST_F(ExecutionBindingTest, RootsAreTakenAsStoredUnlessBlank) {
  bind_ability(st(), {.ability = "cam",
                      .metadata = {{"quor.exec.command", "true"}},
                      .ability_root = " /srv/cam "});
  st().capability->installs.with_entry("install-cam", [](runtime::CapabilityInstall* i) {
    i->ability_source_root = "   ";
    i->ability_package_root = "/srv/pkg";
  });
  const ExecutionBinding binding = bound("cam");
  EXPECT_EQ(binding.ability_root, " /srv/cam ");
  EXPECT_FALSE(binding.ability_source_root);
  EXPECT_EQ(binding.ability_package_root, "/srv/pkg");
}

// Giving the install a recorded digest that differs from its package's turns an otherwise complete
// binding into a BindingError. That error names the install id and is not reported as Unbound.
TEST_F(ExecutionBindingTest, AnActivatedInstallWithoutItsPackageIsInvalid) {
  bind_command(st(), "cam", "true");
  // The package changed under the install: its recorded digest no longer matches.
  st().capability->installs.with_entry("install-cam", [](runtime::CapabilityInstall* i) {
    i->package_digest = "sha256:" + std::string(64, 'f');
  });
  auto resolution = resolve("cam");
  ASSERT_TRUE(std::holds_alternative<BindingError>(resolution));
  EXPECT_EQ(std::get<BindingError>(resolution).code, "QUOR_CAPABILITY_BINDING_INVALID");
  EXPECT_EQ(std::get<BindingError>(resolution).message,
            "activated install install-cam has invalid package binding");
}

// With no install, the ability is Unbound. An install on n1 is not visible when resolving for n2.
TEST_F(ExecutionBindingTest, NoActivatedInstallIsUnbound) {
  EXPECT_TRUE(std::holds_alternative<Unbound>(resolve("cam")));
  bind_command(st(), "cam", "true");
  EXPECT_TRUE(std::holds_alternative<Unbound>(resolve("cam", "n2")));
}

}  // namespace
}  // namespace quor::testing
