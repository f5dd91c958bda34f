/*
 * Finds what activated installs expose by reading the installs, nodes and packages registries
 * through their read callbacks. activated_installs copies the matching installs out first.
 * find_mcp_tool and a2a_skill_descriptor then check each copy's node in a separate read and fetch
 * its package, so no registry read runs inside another. When no install matches, find_mcp_tool
 * builds a "session_bridge" match here in full, with its install and package made in this file
 * rather than read from a registry.
 */
#include "services/capability/tool_lookup.h"

#include <utility>

#include "quor/v1/capability.pb.h"
#include "runtime/text.h"
#include "services/capability/install_package.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

constexpr std::string_view kSessionBridge = "session_bridge";

// Online alone is not enough; the node's state must also take work.
bool placeable(const v1::NodeDescriptor& node) {
  return node.online() && node_state_takes_work(node.state());
}

// The spec is rebuilt on each call; both schemas accept any JSON object.
v1::McpToolSpec session_bridge_spec() {
  v1::McpToolSpec tool;
  tool.set_tool_name(std::string(kSessionBridge));
  tool.set_description("Built-in interactive PTY session bridge (no external scripts).");
  tool.set_input_schema(R"({"type":"object"})");
  tool.set_output_schema(R"({"type":"object"})");
  tool.set_instructions(
      "Actions: session_start/session_input/session_read/session_resize/session_close/exec. "
      "exec is disabled by default; enable with TOLVANE_SESSION_BRIDGE_EXEC_ENABLED=1.");
  tool.set_category("session");
  tool.set_category_kind(1);
  tool.set_destructive_hint(true);
  tool.set_open_world_hint(true);
  return tool;
}

// The built-in tool, offered by the placeable node the filter names (of `tenant`, when given).
std::optional<McpToolMatch> session_bridge_match(const RuntimeContext& ctx,
                                                 const std::string& node_filter,
                                                 const std::string& tenant) {
  // A blank or whitespace-only filter gives no bridge, but a non-blank filter is used untrimmed as
  // the node key below.
  if (trim_unicode(node_filter).empty()) return std::nullopt;
  // Yields the node's tenant only when the node is registered and placeable.
  const auto node_tenant = ctx.state->control_plane->nodes.with_entry_read(
      node_filter, [](const NodeRecord* record) -> std::optional<std::string> {
        if (record == nullptr || !placeable(record->node)) return std::nullopt;
        return record->node.tenant_id();
      });
  if (!node_tenant) return std::nullopt;
  // A tenant that is blank after trimming means any tenant; otherwise it must match exactly.
  if (!trim_unicode(tenant).empty() && *node_tenant != tenant) return std::nullopt;

  McpToolMatch match;
  match.tool = session_bridge_spec();
  // The made-up install reports itself as installed and activated at the moment of the lookup.
  const std::int64_t now = ctx.clock->now_unix_ms();
  CapabilityInstall& install = match.install;
  install.tenant_id = *node_tenant;
  // The id depends only on the node, so node "n1" always gives "builtin-session-bridge-n1".
  install.install_id = "builtin-session-bridge-" + node_filter;
  install.node_id = node_filter;
  install.ability_name = std::string(kSessionBridge);
  install.version = "builtin";
  install.tags = {"builtin", "mcp", "session"};
  install.installed_at_unix_ms = now;
  install.activated_at_unix_ms = now;
  install.state = kInstallActivated;
  auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
  descriptor->set_name(std::string(kSessionBridge));
  descriptor->set_version("builtin");
  *descriptor->add_mcp_tools() = match.tool;
  match.package.tenant_id = *node_tenant;
  match.package.descriptor = std::move(descriptor);
  return match;
}

}  // namespace

bool node_placeable(const RuntimeState& state, const std::string& node_id) {
  return state.control_plane->nodes.with_entry_read(node_id, [](const NodeRecord* record) {
    return record != nullptr && placeable(record->node);
  });
}

std::vector<CapabilityInstall> activated_installs(const RuntimeState& state,
                                                  const std::string& tenant,
                                                  const std::string& node_id) {
  std::vector<CapabilityInstall> out;
  state.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& i) {
    if (i.state != kInstallActivated) return;
    // An empty tenant or node id means no filter. Unlike the bridge's checks, a whitespace-only
    // value filters literally.
    if (!tenant.empty() && i.tenant_id != tenant) return;
    if (!node_id.empty() && i.node_id != node_id) return;
    out.push_back(i);
  });
  return out;
}

std::optional<McpToolMatch> find_mcp_tool(const RuntimeContext& ctx, const std::string& tool_name,
                                          const std::string& node_filter,
                                          const std::string& tenant) {
  const RuntimeState& state = *ctx.state;
  // Copies first, then the node and package of each: no registry lock is held inside another.
  for (CapabilityInstall& install : activated_installs(state, tenant, node_filter)) {
    // Each install's node is checked again in its own read, so a node that went offline or stopped
    // taking work is passed over.
    if (!node_placeable(state, install.node_id)) continue;
    auto package = find_install_package(state, install);
    if (!package || !package->descriptor) continue;
    for (const v1::McpToolSpec& tool : package->descriptor->mcp_tools()) {
      if (tool.tool_name() != tool_name) continue;
      McpToolMatch match;
      match.tool = tool;
      // Moving is safe because the function returns on the next lines.
      match.install = std::move(install);
      match.package = std::move(*package);
      return match;
    }
  }
  // The built-in applies only when no activated install offers a tool of this name, so an
  // installed tool called "session_bridge" comes first.
  if (tool_name == kSessionBridge) return session_bridge_match(ctx, node_filter, tenant);
  return std::nullopt;
}

std::optional<A2aSkillMatch> a2a_skill_descriptor(const RuntimeState& state,
                                                  const std::string& node_id,
                                                  const std::string& skill_id,
                                                  const std::string& tenant) {
  const bool usable =
      state.control_plane->nodes.with_entry_read(node_id, [&tenant](const NodeRecord* record) {
        return record != nullptr && placeable(record->node) &&
               (tenant.empty() || record->node.tenant_id() == tenant);
      });
  // An empty node id is refused because activated_installs would read it as no node filter and
  // search every node.
  if (!usable || node_id.empty()) return std::nullopt;
  // An install of another tenant on the node does not lend it its skill.
  for (const CapabilityInstall& install : activated_installs(state, tenant, node_id)) {
    const auto package = find_install_package(state, install);
    if (!package || !package->descriptor || !package->descriptor->has_a2a_skill()) continue;
    const v1::A2aSkillSpec& skill = package->descriptor->a2a_skill();
    // An empty skill id accepts the first package that has any skill; otherwise the first in
    // registry visiting order that matches wins.
    if (!skill_id.empty() && skill.skill_id() != skill_id) continue;
    return A2aSkillMatch{skill, install.ability_name};
  }
  return std::nullopt;
}

}  // namespace quor::runtime::capability
