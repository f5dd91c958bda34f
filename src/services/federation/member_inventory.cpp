/*
 * Builds what a member runtime reports to its hub and takes in the hub's view of other runtimes'
 * nodes. local_node_list and exposed_install_list each filter a registry by tenant and return
 * copies. exposed_install_list copies the installs out first, then builds each summary through
 * summary_of, which asks install_package for a package that passes the digest and fingerprint
 * check. apply_peer_nodes collects the node ids the hub listed for other runtimes, drops every map
 * entry not among them, then writes the listed entries.
 */
#include "services/federation/member_inventory.h"

#include <optional>
#include <unordered_set>

#include "quor/console_logger.h"
#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/capability/interop_descriptors.h"
#include "services/control_plane/control_plane_state.h"
#include "services/federation/federation_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

namespace {

using capability::CapabilityPackage;

// An empty recorded value checks nothing.
bool package_matches(const CapabilityInstall& install, const CapabilityPackage& package) {
  // Each recorded value is checked on its own, so a matching digest with a differing fingerprint
  // still fails, and an install with both fields empty matches any package.
  if (!install.package_digest.empty() && install.package_digest != package.digest) return false;
  return install.package_fingerprint.empty() ||
         install.package_fingerprint == package.proof.package_fingerprint;
}

// Logged when a package is found under a lookup key but fails the check; the install then gets no
// MCP tools.
const char* const kMismatch =
    "federation: SECURITY digest/fingerprint mismatch; MCP tools will not be exposed";

// The package whose tools the install may expose; nothing when none was found or the one found
// under the install's own key fails the integrity check.
std::optional<CapabilityPackage> install_package(const capability::CapabilityState& capability,
                                                 const CapabilityInstall& install) {
  // Lookups go in a fixed order: the recorded package id with the version, then the ability name
  // with the version, then a scan of every package. A package found by either keyed lookup ends
  // the search even when it fails the check.
  if (!install.package_id.empty()) {
    if (auto package = capability.packages.get({install.package_id, install.version})) {
      if (package_matches(install, *package)) return package;
      QUOR_LOG_WARN(kFederationClientLogTarget, kMismatch,
                    {{"install_id", install.install_id}, {"package_id", install.package_id}});
      return std::nullopt;
    }
  }
  // For example, if key ("p", version) is absent but ("a", version) exists with a different
  // digest, the result is empty and no scan runs.
  if (auto package = capability.packages.get({install.ability_name, install.version})) {
    if (package_matches(install, *package)) return package;
    QUOR_LOG_WARN(kFederationClientLogTarget, kMismatch,
                  {{"install_id", install.install_id},
                   {"ability_name", install.ability_name},
                   {"version", install.version}});
    return std::nullopt;
  }
  std::optional<CapabilityPackage> found;
  // The scan skips packages without a descriptor, and unlike the keyed lookups it passes over
  // mismatching packages without a warning; the callback returns true on the package it keeps.
  capability.packages.any_of_read([&](const capability::PackageKey&, const CapabilityPackage& p) {
    if (!p.descriptor || p.descriptor->name() != install.ability_name ||
        p.descriptor->version() != install.version || !package_matches(install, p)) {
      return false;
    }
    found = p;
    return true;
  });
  // Only the case where nothing was found logs here, at debug level; the mismatch paths above
  // already warned.
  if (!found) {
    QUOR_LOG_DEBUG(kFederationClientLogTarget, "federation: no package found for install",
                   {{"install_id", install.install_id},
                    {"package_id", install.package_id},
                    {"ability_name", install.ability_name},
                    {"version", install.version}});
  }
  return found;
}

v1::FederatedAbilitySummary summary_of(const capability::CapabilityState& capability,
                                       const CapabilityInstall& install) {
  v1::FederatedAbilitySummary summary;
  summary.set_ability_name(install.ability_name);
  summary.set_version(install.version);
  for (const auto& name : install.function_names) summary.add_function_names(name);
  summary.set_node_id(install.node_id);
  // The install state is sent as its integer value, and the install's revision becomes the state
  // version.
  summary.set_state(static_cast<std::int32_t>(install.state));
  summary.set_state_version(install.revision);
  // Without a matching package that has a descriptor, the summary is still returned with names,
  // functions and tags, but with no MCP tools.
  if (auto package = install_package(capability, install); package && package->descriptor) {
    for (const auto& tool : package->descriptor->mcp_tools()) {
      *summary.add_mcp_tools() = capability::resolve_mcp_category(tool);
    }
  }
  for (const auto& tag : install.tags) summary.add_tags(tag);
  return summary;
}

}  // namespace

std::vector<v1::NodeDescriptor> local_node_list(const RuntimeState& state,
                                                const std::string& tenant_id) {
  std::vector<v1::NodeDescriptor> nodes;
  state.control_plane->nodes.for_each_read([&](const std::string&, const NodeRecord& record) {
    if (record.node.tenant_id() == tenant_id) nodes.push_back(record.node);
  });
  return nodes;
}

std::vector<v1::FederatedAbilitySummary> exposed_install_list(const RuntimeState& state,
                                                              const std::string& tenant_id) {
  // The installs are copied out first: the package lookups take other locks, and a registry
  // lock is never held while another is taken.
  std::vector<CapabilityInstall> installs;
  state.capability->installs.for_each_read(
      [&](const std::string&, const CapabilityInstall& install) {
        if (install.tenant_id == tenant_id) installs.push_back(install);
      });
  std::vector<v1::FederatedAbilitySummary> summaries;
  summaries.reserve(installs.size());
  for (const auto& install : installs) summaries.push_back(summary_of(*state.capability, install));
  return summaries;
}

void apply_peer_nodes(RuntimeState& state, const std::string& own_runtime_id,
                      const google::protobuf::RepeatedPtrField<v1::FederatedNodeEntry>& entries) {
  // An entry counts only if it carries a node and another runtime owns it; any other entry is
  // neither written nor shields an existing row from removal.
  auto taken = [&](const v1::FederatedNodeEntry& entry) {
    return entry.has_node() && entry.owner_runtime_id() != own_runtime_id;
  };
  std::unordered_set<std::string> listed;
  for (const auto& entry : entries) {
    if (taken(entry)) listed.insert(entry.node().node_id());
  }
  auto& map = state.federation->federated_nodes;
  // Removal runs before the writes, so a node the hub no longer lists disappears here. A node
  // listed twice keeps its later entry because insert_or_assign overwrites in order.
  map.remove_where([&](const std::string& node_id, const v1::FederatedNodeEntry&) {
    return !listed.contains(node_id);
  });
  for (const auto& entry : entries) {
    if (taken(entry)) map.insert_or_assign(entry.node().node_id(), entry);
  }
}

}  // namespace quor::runtime::federation
