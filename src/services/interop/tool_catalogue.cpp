/*
 * Builds the MCP tool catalogue from federated node directory entries. member_node_usable screens
 * a node, and collect_mcp_tools walks that node's abilities. It feeds each matching tool, or each
 * bare function name, into collect_install_mcp_tools, which keeps one entry per tool name in a map
 * and gathers the nodes that offer it. mcp_tool_detail looks up one tool on one node and returns
 * the first qualifying ability that offers it. tool_name_matches is the name filter shared with
 * the local listing.
 */
#include "services/interop/tool_catalogue.h"

#include <algorithm>

#include "services/common/version_order.h"
#include "services/control_plane/control_plane_state.h"

namespace quor::runtime::interop {

namespace {

// Offline nodes, and nodes whose state node_state_takes_work rejects, are dropped first. An empty
// tenant then admits every tenant's nodes.
bool member_node_usable(const v1::FederatedNodeEntry& entry, const std::string& tenant) {
  const v1::NodeDescriptor& node = entry.node();
  if (!node.online()) return false;
  if (!node_state_takes_work(node.state())) return false;
  return tenant.empty() || node.tenant_id() == tenant;
}

// With no required tags, all_of returns true, so an empty tag filter admits every ability.
bool has_all_tags(const v1::FederatedAbilitySummary& ability,
                  const std::vector<std::string>& required) {
  return std::all_of(required.begin(), required.end(), [&ability](const std::string& tag) {
    return std::find(ability.tags().begin(), ability.tags().end(), tag) != ability.tags().end();
  });
}

}  // namespace

// Examples: "fs.*" matches "fs.read" and "fs." itself, and "fs.read" matches only "fs.read". A "*"
// anywhere but last is compared literally.
bool tool_name_matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

void collect_install_mcp_tools(ToolCatalogue& catalogue, const std::string& tool_name,
                               const v1::McpToolSpecSummary& summary,
                               const std::string& ability_name, const std::string& version,
                               const std::string& node_id, bool prefer_newer) {
  // try_emplace default-constructs an entry only when the name is new, so inserted tells a first
  // sighting from a repeat.
  auto [it, inserted] = catalogue.try_emplace(tool_name);
  v1::McpToolEntry& entry = it->second;
  if (inserted) {
    *entry.mutable_summary() = summary;
    entry.set_ability_name(ability_name);
    entry.set_ability_version(version);
    entry.add_node_ids(node_id);
    return;
  }
  // Replacement keeps the entry's node list, so nodes gathered under the older version stay
  // listed. With equal versions, the first summary stays.
  if (prefer_newer && compare_versions(version, entry.ability_version()) > 0) {
    *entry.mutable_summary() = summary;
    entry.set_ability_name(ability_name);
    entry.set_ability_version(version);
  }
  const auto& nodes = entry.node_ids();
  // Node ids are deduplicated, so a tool seen twice on one node counts that node once.
  if (std::find(nodes.begin(), nodes.end(), node_id) == nodes.end()) entry.add_node_ids(node_id);
}

void collect_mcp_tools(const ToolFilters& filters, const std::string& tenant,
                       const std::string& node_id, const v1::FederatedNodeEntry& entry,
                       ToolCatalogue& catalogue) {
  if (!member_node_usable(entry, tenant)) return;
  for (const v1::FederatedAbilitySummary& ability : entry.abilities()) {
    // Checked per ability: the last one taken may carry the catalogue past the limit.
    if (filters.limit > 0 && catalogue.size() >= static_cast<std::size_t>(filters.limit)) return;
    // Only abilities whose state equals 6 contribute tools; every other state is skipped.
    if (ability.state() != 6) continue;
    if (!filters.tags.empty() && !has_all_tags(ability, filters.tags)) continue;
    // An ability that declares MCP tools contributes only those tools, with prefer_newer set so a
    // higher version's summary wins. Its function names are then ignored.
    if (!ability.mcp_tools().empty()) {
      for (const v1::McpToolSpecSummary& tool : ability.mcp_tools()) {
        if (!tool_name_matches(filters.name_pattern, tool.tool_name())) continue;
        collect_install_mcp_tools(catalogue, tool.tool_name(), tool, ability.ability_name(),
                                  ability.version(), node_id, true);
      }
      continue;
    }
    // Without declared tools, each matching function becomes an entry holding only its name. It is
    // added without prefer_newer, so it never replaces an existing summary.
    for (const std::string& function : ability.function_names()) {
      if (!tool_name_matches(filters.name_pattern, function)) continue;
      v1::McpToolSpecSummary bare;
      bare.set_tool_name(function);
      collect_install_mcp_tools(catalogue, function, bare, ability.ability_name(),
                                ability.version(), node_id, false);
    }
  }
}

std::optional<McpToolDetail> mcp_tool_detail(const std::string& tool_name,
                                             const std::string& tenant, const std::string& node_id,
                                             const v1::FederatedNodeEntry& entry) {
  if (!member_node_usable(entry, tenant)) return std::nullopt;
  for (const v1::FederatedAbilitySummary& ability : entry.abilities()) {
    if (ability.state() != 6) continue;
    McpToolDetail detail;
    bool found = false;
    // The ability's declared tools are searched first. Only if none has the name is it looked up
    // among the function names, which gives a spec holding just the name.
    for (const v1::McpToolSpecSummary& summary : ability.mcp_tools()) {
      if (summary.tool_name() != tool_name) continue;
      v1::McpToolSpec& tool = detail.tool;
      tool.set_tool_name(summary.tool_name());
      tool.set_description(summary.description());
      tool.set_input_schema(summary.input_schema());
      tool.set_category(summary.category());
      tool.set_category_kind(summary.category_kind());
      tool.set_read_only_hint(summary.read_only_hint());
      tool.set_destructive_hint(summary.destructive_hint());
      tool.set_idempotent_hint(summary.idempotent_hint());
      tool.set_open_world_hint(summary.open_world_hint());
      found = true;
      break;
    }
    if (!found) {
      const auto& functions = ability.function_names();
      if (std::find(functions.begin(), functions.end(), tool_name) == functions.end()) continue;
      detail.tool.set_tool_name(tool_name);
    }
    detail.ability_name = ability.ability_name();
    detail.ability_version = ability.version();
    detail.node_id = node_id;
    // The first qualifying ability in the entry's order wins; later abilities are not compared by
    // version.
    return detail;
  }
  return std::nullopt;
}

}  // namespace quor::runtime::interop
