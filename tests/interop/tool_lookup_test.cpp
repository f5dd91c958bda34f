// Finding tools and skills of activated installs on placeable nodes, the built-in session tool,
// and the resolution of invocation targets.

#include "services/capability/tool_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "interop/interop_fixture.h"
#include "services/invocation/target_resolution.h"

namespace quor::testing {
namespace {

using runtime::capability::a2a_skill_descriptor;
using runtime::capability::find_mcp_tool;
using runtime::invocation::ExecutionTarget;
using runtime::invocation::ResolutionFailure;

class ToolLookupTest : public InteropTest {
 protected:
  // The node of the install that answers, or "none".
  std::string tool_node(const std::string& tool, const std::string& node_filter = "",
                        const std::string& tenant = "acme") {
    // An empty match is reported as "none".
    const auto match = find_mcp_tool(ctx(), tool, node_filter, tenant);
    return match ? match->install.node_id : "none";
  }
};

// Only online healthy or probation nodes of the tenant count, and only activated installs on them.
TEST_F(ToolLookupTest, OnlyActivatedInstallsOnPlaceableNodesOfTheTenant) {
  put_node({.id = "healthy"});
  put_node({.id = "probation", .state = runtime::kNodeProbation});
  put_node({.id = "offline", .online = false});
  put_node({.id = "suspect", .state = runtime::kNodeSuspect});
  put_node({.id = "drained", .state = runtime::kNodeDrained});
  put_node({.id = "other", .tenant = "globex"});
  expose_tool("a", "t-probation", "probation");
  expose_tool("b", "t-offline", "offline");
  expose_tool("c", "t-suspect", "suspect");
  expose_tool("d", "t-drained", "drained");
  expose({.ability = "e",
          .node = "other",
          .tenant = "globex",
          .metadata = {{"mcp.tool_name", "t-other"}}});
  expose({.ability = "f",
          .node = "healthy",
          .metadata = {{"mcp.tool_name", "t-deactivated"}},
          .state = runtime::kInstallDeactivated});
  expose_tool("g", "t-healthy", "healthy");

  EXPECT_EQ(tool_node("t-probation"), "probation");
  EXPECT_EQ(tool_node("t-healthy"), "healthy");
  EXPECT_EQ(tool_node("t-healthy", "healthy"), "healthy");
  EXPECT_EQ(tool_node("t-healthy", "probation"), "none");
  // Tool names match case-sensitively.
  EXPECT_EQ(tool_node("T-healthy"), "none");
  for (const char* hidden : {"t-offline", "t-suspect", "t-drained", "t-deactivated"}) {
    EXPECT_EQ(tool_node(hidden), "none") << hidden;
  }
  EXPECT_EQ(tool_node("t-other"), "none");
  EXPECT_EQ(tool_node("t-other", "", "globex"), "other");
  // No tenant filter: any tenant's install.
  EXPECT_EQ(tool_node("t-other", "", ""), "other");
}

// session_bridge exists only when the node filter names an online node of the tenant; its install
// id is "builtin-session-bridge-<node>".
TEST_F(ToolLookupTest, TheBuiltInSessionToolNeedsANamedPlaceableNodeOfTheTenant) {
  put_node({.id = "n1"});
  put_node({.id = "off", .online = false});
  put_node({.id = "g1", .tenant = "globex"});
  const auto match = find_mcp_tool(ctx(), "session_bridge", "n1", "acme");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->tool.category(), "session");
  EXPECT_EQ(match->tool.category_kind(), 1);
  EXPECT_TRUE(match->tool.destructive_hint());
  EXPECT_EQ(match->install.install_id, "builtin-session-bridge-n1");
  EXPECT_EQ(match->install.version, "builtin");
  EXPECT_EQ(match->package.descriptor->version(), "builtin");
  EXPECT_EQ(match->package.descriptor->mcp_tools_size(), 1);

  // An empty or blank filter, an offline node, another tenant's node or an unknown id all give
  // nothing.
  EXPECT_EQ(tool_node("session_bridge", ""), "none");
  EXPECT_EQ(tool_node("session_bridge", "  "), "none");
  EXPECT_EQ(tool_node("session_bridge", "off"), "none");
  EXPECT_EQ(tool_node("session_bridge", "g1"), "none");
  EXPECT_EQ(tool_node("session_bridge", "missing"), "none");

  // An install's own tool of that name comes first.
  expose_tool("mine", "session_bridge", "n1");
  // An install's own tool of that name comes before the built-in one.
  EXPECT_EQ(find_mcp_tool(ctx(), "session_bridge", "n1", "acme")->install.ability_name, "mine");
}

TEST_F(ToolLookupTest, SkillsNeedANodeAndAnInstallOfTheTenant) {
  put_node({.id = "n1"});
  put_node({.id = "off", .online = false});
  expose({.ability = "cam", .metadata = {{"a2a.skill_id", "snap"}}});
  expose({.ability = "cam", .node = "off", .metadata = {{"a2a.skill_id", "snap"}}});

  // Arguments are state, node, skill id and tenant.
  auto skill = a2a_skill_descriptor(st(), "n1", "snap", "acme");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->ability_name, "cam");
  // An empty skill id returns the node's skill.
  EXPECT_EQ(a2a_skill_descriptor(st(), "n1", "", "acme")->skill.skill_id(), "snap");
  EXPECT_FALSE(a2a_skill_descriptor(st(), "n1", "other", "acme"));
  // An install on an offline node does not count.
  EXPECT_FALSE(a2a_skill_descriptor(st(), "off", "snap", "acme"));
  EXPECT_FALSE(a2a_skill_descriptor(st(), "n1", "snap", "globex"));

  // Another tenant's install on the node does not lend its skill to the node's tenant.
  put_node({.id = "n2"});
  expose(
      {.ability = "spy", .node = "n2", .tenant = "globex", .metadata = {{"a2a.skill_id", "peek"}}});
  EXPECT_FALSE(a2a_skill_descriptor(st(), "n2", "peek", "acme"));
}

// Each case is encoded as "node|ability|function|target_key" or "code|message". An MCP tool takes
// its node and ability from the install and its function from the first function name, or
// "<ability>.mcp" when it has none. A skill uses target_agent_id rather than node_id and has
// function "a2a.<skill>". The ability form ignores the target's function name in favour of the
// argument. A target with none of these set uses its own function name unless the argument gives
// one.
TEST_F(ToolLookupTest, InvocationTargets) {
  put_node({.id = "n1"});
  expose({.ability = "cam",
          .metadata = {{"mcp.tool_name", "shoot"}, {"a2a.skill_id", "snap"}},
          .functions = {"capture", "other"}});
  expose({.ability = "mic", .metadata = {{"mcp.tool_name", "listen"}}});

  v1::InvocationTarget tool;
  tool.mutable_mcp_tool()->set_tool_name("shoot");
  v1::InvocationTarget bare_tool;
  bare_tool.mutable_mcp_tool()->set_tool_name("listen");
  v1::InvocationTarget skill;
  skill.set_node_id("ignored");
  skill.mutable_a2a_skill()->set_target_agent_id("n1");
  v1::InvocationTarget ability;
  ability.set_node_id("n9");
  ability.set_ability_name("outer");
  ability.set_function_name("never");
  ability.mutable_ability();
  v1::InvocationTarget unset;
  unset.set_node_id("n9");
  unset.set_ability_name("cam");
  unset.set_function_name("own");
  v1::InvocationTarget missing;
  missing.mutable_mcp_tool()->set_tool_name("nope");
  v1::InvocationTarget missing_skill;
  // The skill id is set here but left empty in "skill", which resolves to the node's only skill.
  missing_skill.mutable_a2a_skill()->set_target_agent_id("n1");
  missing_skill.mutable_a2a_skill()->set_skill_id("nope");

  struct Case {
    const v1::InvocationTarget* target;
    std::string function;
    std::string expected;
  };
  const Case cases[] = {
      {&tool, "", "n1|cam|capture|mcp:shoot"},
      {&bare_tool, "", "n1|mic|mic.mcp|mcp:listen"},
      {&skill, "", "n1|cam|a2a.snap|a2a:snap"},
      {&ability, "", "n9|outer||ability:outer/"},
      {&ability, "req", "n9|outer|req|ability:outer/req"},
      {&unset, "", "n9|cam|own|ability:cam/own"},
      {&unset, "req", "n9|cam|req|ability:cam/req"},
      {&missing, "", "QUOR_MCP_TOOL_NOT_FOUND|MCP tool not found: nope"},
      {&missing_skill, "", "QUOR_A2A_SKILL_NOT_FOUND|A2A skill not found: skill_id=nope, agent=n1"},
  };
  for (const Case& c : cases) {
    const auto resolved =
        runtime::invocation::resolve_invocation_target(ctx(), *c.target, c.function, "acme");
    std::string got;
    if (const auto* target = std::get_if<ExecutionTarget>(&resolved)) {
      got = target->node_id + "|" + target->ability_name + "|" + target->function_name + "|" +
            target->target_key;
    } else {
      const auto& failure = std::get<ResolutionFailure>(resolved);
      got = failure.code + "|" + failure.message;
    }
    EXPECT_EQ(got, c.expected) << c.target->ShortDebugString();
  }
}

}  // namespace
}  // namespace quor::testing
