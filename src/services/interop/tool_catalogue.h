#pragma once
// The tool catalogue of one listing: one entry per tool name, folded from local installs and
// from the nodes of other runtimes in the federated node directory, and the detail of a tool
// that such a node offers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/federation.pb.h"
#include "quor/v1/interop.pb.h"

namespace quor::runtime::interop {

using ToolCatalogue = std::map<std::string, v1::McpToolEntry>;

struct ToolFilters {
  std::string name_pattern;
  std::vector<std::string> tags;
  // 0 or less: no limit.
  std::int32_t limit = 0;
};

struct McpToolDetail {
  v1::McpToolSpec tool;
  std::string ability_name;
  std::string ability_version;
  std::string node_id;
};

// Empty or "*" match every name; a final "*" matches by prefix; otherwise the name must be equal.
bool tool_name_matches(std::string_view pattern, std::string_view name);

// Adds the tool, or the node to the tool's entry. An entry keeps the summary, name and version it
// was made with, unless `prefer_newer` and `version` orders above the entry's.
void collect_install_mcp_tools(ToolCatalogue& catalogue, const std::string& tool_name,
                               const v1::McpToolSpecSummary& summary,
                               const std::string& ability_name, const std::string& version,
                               const std::string& node_id, bool prefer_newer);

// Adds the tools of one federated node (online, probation or healthy, of `tenant` when not empty):
// the tool summaries of its activated abilities, or a bare entry per function of an ability
// without any.
void collect_mcp_tools(const ToolFilters& filters, const std::string& tenant,
                       const std::string& node_id, const v1::FederatedNodeEntry& entry,
                       ToolCatalogue& catalogue);

// The tool named `tool_name` as the federated node offers it, if it does.
std::optional<McpToolDetail> mcp_tool_detail(const std::string& tool_name,
                                             const std::string& tenant, const std::string& node_id,
                                             const v1::FederatedNodeEntry& entry);

}  // namespace quor::runtime::interop
