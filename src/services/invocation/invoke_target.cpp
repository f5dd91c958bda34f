/*
 * Turns an invocation target into the node hint, ability name and function name to run. Ability
 * targets and targets with no typed kind are read straight from their fields. MCP tool targets are
 * looked up by scanning activated capability installs on placeable nodes for a package descriptor
 * that lists the tool. A2A skill targets treat the agent id as a node id and scan that node's
 * activated installs for a descriptor carrying the skill. Failure comes back as a v1::Error in the
 * same variant rather than as an exception.
 */
#include "services/invocation/invoke_target.h"

#include <utility>

#include "quor/v1/capability.pb.h"
#include "quor/v1/interop.pb.h"
#include "services/capability/capability_state.h"
#include "services/common/errors.h"
#include "services/control_plane/control_plane_state.h"
#include "services/interop/install_package.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

// Online and in probation or healthy.
bool placeable(const RuntimeState& st, const std::string& node_id, std::string_view tenant) {
  // A missing record counts as not placeable. An empty tenant skips the tenant comparison.
  // Otherwise the node must be online, in state 2 or 3, and belong to the tenant.
  return st.control_plane->nodes.with_entry_read(node_id, [&](const NodeRecord* r) {
    return r != nullptr && r->node.online() && (r->node.state() == 2 || r->node.state() == 3) &&
           (tenant.empty() || r->node.tenant_id() == tenant);
  });
}

// Copies every install in the activated state. An empty tenant or node_id matches all installs.
// The result keeps the registry's iteration order, and the first match in that order wins in both
// resolvers.
std::vector<CapabilityInstall> activated_installs(const RuntimeState& st, std::string_view tenant,
                                                  std::string_view node_id) {
  std::vector<CapabilityInstall> found;
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& i) {
    if (i.state != kInstallActivated) return;
    if (!tenant.empty() && i.tenant_id != tenant) return;
    if (!node_id.empty() && i.node_id != node_id) return;
    found.push_back(i);
  });
  return found;
}

std::variant<ResolvedTarget, v1::Error> resolve_tool(const RuntimeState& st,
                                                     const std::string& tool_name,
                                                     const std::string& node_filter,
                                                     std::string_view tenant) {
  // The tenant is matched on the install itself. That is why the placeable check on the next line
  // passes an empty tenant.
  for (const CapabilityInstall& install : activated_installs(st, tenant, node_filter)) {
    if (!placeable(st, install.node_id, {})) continue;
    const auto package = interop::find_install_package(st, install);
    if (!package || !package->descriptor) continue;
    for (const auto& tool : package->descriptor->mcp_tools()) {
      if (tool.tool_name() != tool_name) continue;
      // The function is the install's first listed function name. If it lists none, ".mcp" is
      // appended to the ability name: ability "fs" with no function names gives "fs.mcp".
      return ResolvedTarget{install.node_id, install.ability_name,
                            install.function_names.empty() ? install.ability_name + ".mcp"
                                                           : install.function_names.front()};
    }
  }
  // This fallback needs a named node that is placeable for the tenant, and it is reached only when
  // no install descriptor lists a tool of that name.
  if (tool_name == "session_bridge" && !node_filter.empty() && placeable(st, node_filter, tenant)) {
    return ResolvedTarget{node_filter, "session_bridge", "session_bridge.mcp"};
  }
  return error_new("QUOR_MCP_TOOL_NOT_FOUND", "MCP tool not found: " + tool_name, false);
}

std::variant<ResolvedTarget, v1::Error> resolve_skill(const RuntimeState& st,
                                                      const std::string& agent_id,
                                                      const std::string& skill_id,
                                                      std::string_view tenant) {
  // The agent id is used as a node id. The tenant is checked on that node, so the install scan
  // below passes no tenant filter.
  if (placeable(st, agent_id, tenant)) {
    for (const CapabilityInstall& install : activated_installs(st, {}, agent_id)) {
      const auto package = interop::find_install_package(st, install);
      if (!package || !package->descriptor || !package->descriptor->has_a2a_skill()) continue;
      const auto& skill = package->descriptor->a2a_skill();
      // An empty skill_id accepts the first install whose descriptor has any A2A skill.
      if (!skill_id.empty() && skill.skill_id() != skill_id) continue;
      // The function name is the skill id with "a2a." in front: skill "summarize" gives
      // "a2a.summarize".
      return ResolvedTarget{agent_id, install.ability_name, "a2a." + skill.skill_id()};
    }
  }
  return error_new("QUOR_A2A_SKILL_NOT_FOUND",
                   "A2A skill not found: skill_id=" + skill_id + ", agent=" + agent_id, false);
}

}  // namespace

std::variant<ResolvedTarget, v1::Error> resolve_invoke_target(const RuntimeContext& ctx,
                                                              const v1::InvocationTarget* target,
                                                              std::string_view function_name,
                                                              std::string_view tenant) {
  // A null target behaves like an empty one and falls to the default case.
  const v1::InvocationTarget& t =
      target != nullptr ? *target : v1::InvocationTarget::default_instance();
  switch (t.typed_target_case()) {
    case v1::InvocationTarget::kMcpTool:
      return resolve_tool(*ctx.state, t.mcp_tool().tool_name(), t.node_id(), tenant);
    case v1::InvocationTarget::kA2ASkill:
      return resolve_skill(*ctx.state, t.a2a_skill().target_agent_id(), t.a2a_skill().skill_id(),
                           tenant);
    case v1::InvocationTarget::kAbility: {
      const v1::AbilityTarget& a = t.ability();
      // The ability target's own names win. Ability "db" with an empty function and request
      // function "query" resolves to ability "db", function "query".
      return ResolvedTarget{
          t.node_id(), a.ability_name().empty() ? t.ability_name() : a.ability_name(),
          a.function_name().empty() ? std::string(function_name) : a.function_name()};
    }
    default:
      // Here the request's function name wins over the target's. This is the reverse of the
      // ability case, where the target's own function wins.
      return ResolvedTarget{t.node_id(), t.ability_name(),
                            function_name.empty() ? t.function_name() : std::string(function_name)};
  }
}

}  // namespace quor::runtime::invocation
