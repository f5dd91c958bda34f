// ListMCPTools and GetMCPToolDetail: the tools of the caller's tenant, from local activated
// installs first and then from the nodes of other runtimes.

#include <algorithm>
#include <utility>
#include <vector>

#include "quor/console_logger.h"
#include "quor/v1/capability.pb.h"
#include "services/capability/install_package.h"
#include "services/capability/interop_descriptors.h"
#include "services/capability/tool_lookup.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/federation/federation_state.h"
#include "services/interop/interop.h"
#include "services/interop/tool_catalogue.h"
#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

// Target for the warning logged when an activated install has no package descriptor.
constexpr std::string_view kMcpLogTarget = "quor_runtime::interop_native::mcp";

// An empty required list admits every install, as all_of over no tags is true.
bool has_all_tags(const CapabilityInstall& install, const std::vector<std::string>& required) {
  return std::all_of(required.begin(), required.end(), [&install](const std::string& tag) {
    return std::find(install.tags.begin(), install.tags.end(), tag) != install.tags.end();
  });
}

// Local installs go in with prefer_newer false, so the first install seen for a tool name fixes
// its summary, ability name and version. Later installs only add their node.
void collect_local_tools(const RuntimeState& state, const std::string& tenant,
                         const v1::ListMcpToolsRequest& request, ToolCatalogue& catalogue) {
  // The request's repeated tags are copied once into a vector for has_all_tags.
  const std::vector<std::string> tags(request.tags().begin(), request.tags().end());
  for (const CapabilityInstall& install :
       capability::activated_installs(state, tenant, request.node_id())) {
    // Installs on nodes that node_placeable rejects, or that lack any requested tag, are left out.
    if (!capability::node_placeable(state, install.node_id) || !has_all_tags(install, tags)) {
      continue;
    }
    const auto package = capability::find_install_package(state, install);
    if (!package || !package->descriptor) {
      QUOR_LOG_WARN(kMcpLogTarget,
                    "interop.mcp: activated install has no package descriptor; skipping MCP "
                    "exposure",
                    {{"install_id", install.install_id}, {"node_id", install.node_id}});
      continue;
    }
    const v1::CapabilityDescriptor& descriptor = *package->descriptor;
    for (const v1::McpToolSpec& tool : descriptor.mcp_tools()) {
      if (!tool_name_matches(request.name_pattern(), tool.tool_name())) continue;
      // resolve_mcp_category turns the full tool spec into the summary stored in the entry.
      collect_install_mcp_tools(catalogue, tool.tool_name(), capability::resolve_mcp_category(tool),
                                descriptor.name(), descriptor.version(), install.node_id, false);
    }
  }
}

// Runs after the local pass on the same catalogue. A member ability with a higher version
// therefore replaces a local entry's summary, ability name and version, while the local node stays
// in the list.
void collect_member_tools(const RuntimeState& state, const std::string& tenant,
                          const v1::ListMcpToolsRequest& request, ToolCatalogue& catalogue) {
  ToolFilters filters;
  filters.name_pattern = request.name_pattern();
  filters.tags.assign(request.tags().begin(), request.tags().end());
  filters.limit = request.limit();
  const auto& directory = state.federation->federated_nodes;
  // A named node narrows the federated search to that one directory entry. A node id that is
  // absent from the directory adds nothing.
  if (!request.node_id().empty()) {
    if (auto entry = directory.get(request.node_id())) {
      collect_mcp_tools(filters, tenant, request.node_id(), *entry, catalogue);
    }
    return;
  }
  // Copied one entry at a time: the merge is not done under the directory's locks.
  std::vector<std::pair<std::string, v1::FederatedNodeEntry>> members;
  directory.for_each_read([&members](const std::string& id, const v1::FederatedNodeEntry& entry) {
    members.emplace_back(id, entry);
  });
  for (const auto& [id, entry] : members) {
    // The limit counts entries from the local pass too: with limit 5 and 5 local tools, no member
    // is read. The catalogue can still overshoot inside one member, and the handler trims it
    // later.
    if (request.limit() > 0 && catalogue.size() >= static_cast<std::size_t>(request.limit())) {
      break;
    }
    collect_mcp_tools(filters, tenant, id, entry, catalogue);
  }
}

}  // namespace

asio::awaitable<Outcome<v1::ListMcpToolsResponse>> handle_list_mcp_tools(
    const RuntimeContext& ctx, v1::ListMcpToolsRequest request, OperationContext& call) {
  v1::ListMcpToolsResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;

  ToolCatalogue catalogue;
  collect_local_tools(*ctx.state, opening.tenant, request, catalogue);
  collect_member_tools(*ctx.state, opening.tenant, request, catalogue);

  std::vector<v1::McpToolEntry> entries;
  entries.reserve(catalogue.size());
  // Node ids are sorted so listings come out stable, and available_nodes is their count after
  // deduplication.
  for (auto& [name, entry] : catalogue) {
    auto* nodes = entry.mutable_node_ids();
    std::sort(nodes->begin(), nodes->end());
    entry.set_available_nodes(nodes->size());
    entries.push_back(std::move(entry));
  }
  // The map already orders entries by name. The sort key adds ability name and version, and
  // stable_sort keeps map order for equal keys.
  std::stable_sort(
      entries.begin(), entries.end(), [](const v1::McpToolEntry& a, const v1::McpToolEntry& b) {
        return std::tie(a.summary().tool_name(), a.ability_name(), a.ability_version()) <
               std::tie(b.summary().tool_name(), b.ability_name(), b.ability_version());
      });
  // Enforces the limit exactly: with limit 2 and entries a, b and c, only a and b are returned.
  if (request.limit() > 0 && entries.size() > static_cast<std::size_t>(request.limit())) {
    entries.resize(static_cast<std::size_t>(request.limit()));
  }
  for (auto& entry : entries) *reply.add_tools() = std::move(entry);
  co_return reply;
}

asio::awaitable<Outcome<v1::GetMcpToolDetailResponse>> handle_get_mcp_tool_detail(
    const RuntimeContext& ctx, v1::GetMcpToolDetailRequest request, OperationContext& call) {
  v1::GetMcpToolDetailResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;

  // Local installs are searched first. Ability name and version come from the matched package's
  // descriptor, which this code dereferences without a check.
  if (auto match =
          capability::find_mcp_tool(ctx, request.tool_name(), request.node_id(), opening.tenant)) {
    *reply.mutable_tool() = std::move(match->tool);
    reply.set_ability_name(match->package.descriptor->name());
    reply.set_ability_version(match->package.descriptor->version());
    reply.set_node_id(std::move(match->install.node_id));
    co_return reply;
  }

  std::optional<McpToolDetail> detail;
  const auto& directory = ctx.state->federation->federated_nodes;
  if (!request.node_id().empty()) {
    if (auto entry = directory.get(request.node_id())) {
      detail = mcp_tool_detail(request.tool_name(), opening.tenant, request.node_id(), *entry);
    }
  } else {
    // any_of_read stops at the first entry for which the callback returns true. detail is
    // overwritten for each entry, so after the walk it holds either the found tool or nullopt.
    directory.any_of_read([&](const std::string& id, const v1::FederatedNodeEntry& entry) {
      detail = mcp_tool_detail(request.tool_name(), opening.tenant, id, entry);
      return detail.has_value();
    });
  }
  if (detail) {
    *reply.mutable_tool() = std::move(detail->tool);
    reply.set_ability_name(std::move(detail->ability_name));
    reply.set_ability_version(std::move(detail->ability_version));
    reply.set_node_id(std::move(detail->node_id));
    co_return reply;
  }
  // The message names the node only when the request named one.
  const std::string message =
      request.node_id().empty()
          ? "tool '" + request.tool_name() + "' not found on any local install or federated node"
          : "tool '" + request.tool_name() + "' not found on node '" + request.node_id() +
                "' (searched local installs and federation)";
  *reply.mutable_error() = error_new("NOT_FOUND", message, false);
  // A miss is reported in the reply's error field, not as a failed Outcome.
  co_return reply;
}

}  // namespace quor::runtime::interop
