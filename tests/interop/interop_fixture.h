/*
 * Builds the in-memory runtime state that the interop tests query. put_node writes a node record
 * into the control plane's node map. expose turns an ExposedAbility into a capability package plus
 * an install on a node, and returns the install id. The package descriptor gets an MCP tool or an
 * A2A skill only when the metadata parsers return one, so tests choose what an ability exposes
 * through its metadata keys. Both helpers use insert_or_assign, so putting the same key again
 * replaces the earlier record.
 */
#pragma once
// Shared by the interop tests: placeable and other nodes, and activated installs made from a
// package whose tools and skill come from its metadata, as publication derives them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/capability/interop_descriptors.h"
#include "services/control_plane/control_plane_state.h"
#include "support/install_records.h"
#include "support/state_fixture.h"

namespace quor::testing {

// By default a healthy, online node of tenant "acme" with no owner, so tests set only the fields
// they vary.
struct InteropNode {
  std::string id;
  std::string tenant = "acme";
  std::int32_t state = runtime::kNodeHealthy;
  bool online = true;
  std::string owner{};
};

// An activated install of `ability` on `node`, from a package of the same tenant and version.
struct ExposedAbility {
  std::string ability;
  std::string node = "n1";
  std::string tenant = "acme";
  std::string version = "1.0.0";
  std::map<std::string, std::string> metadata{};
  std::vector<std::string> tags{};
  std::uint32_t state = runtime::kInstallActivated;
  std::vector<std::string> functions{};
};

class InteropTest : public ::testing::Test {
 protected:
  runtime::RuntimeState& st() { return f_.state(); }
  const runtime::RuntimeContext& ctx() { return f_.ctx; }

  void put_node(const InteropNode& spec) {
    runtime::NodeRecord record;
    record.node.set_node_id(spec.id);
    record.node.set_tenant_id(spec.tenant);
    record.node.set_state(spec.state);
    record.node.set_online(spec.online);
    record.node.set_owner_id(spec.owner);
    // A later put with the same id replaces the record; the listing tests use this to take node
    // "off" offline.
    st().control_plane->nodes.insert_or_assign(spec.id, std::move(record));
  }

  // Returns the install id.
  std::string expose(const ExposedAbility& spec) {
    // The key uses only ability and tenant: "cam" of "acme" gives "pkg-cam-acme" whichever node it
    // is exposed on.
    const std::string package_id = "pkg-" + spec.ability + "-" + spec.tenant;
    auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
    descriptor->set_name(spec.ability);
    descriptor->set_version(spec.version);
    if (auto tool = runtime::capability::parse_mcp_tool_metadata(spec.ability, {}, spec.metadata)) {
      *descriptor->add_mcp_tools() = *tool;
    }
    if (auto skill =
            runtime::capability::parse_a2a_skill_metadata(spec.ability, {}, spec.metadata)) {
      *descriptor->mutable_a2a_skill() = *skill;
    }
    runtime::capability::CapabilityPackage package;
    package.tenant_id = spec.tenant;
    package.descriptor = std::move(descriptor);
    package.metadata = spec.metadata;
    // Keyed by package id and version, so exposing "cam" 1.0.0 on nodes "a" and "b" writes one
    // entry twice.
    st().capability->packages.insert_or_assign({package_id, spec.version}, std::move(package));

    // The id joins ability, node and tenant, for example "inst-cam-n1-acme".
    runtime::CapabilityInstall install =
        install_record({.id = "inst-" + spec.ability + "-" + spec.node + "-" + spec.tenant,
                        .node = spec.node,
                        .tenant = spec.tenant,
                        .ability = spec.ability,
                        .version = spec.version,
                        .state = spec.state,
                        .tags = spec.tags});
    install.package_id = package_id;
    install.function_names = spec.functions;
    // The id is read before the install is moved into put_install.
    const std::string id = install.install_id;
    put_install(st(), std::move(install));
    return id;
  }

  // A tool named `tool` exposed by `ability`, with `extra` metadata.
  std::string expose_tool(const std::string& ability, const std::string& tool,
                          const std::string& node = "n1",
                          std::map<std::string, std::string> extra = {}) {
    // This overrides any "mcp.tool_name" already in extra. The other fields keep the
    // ExposedAbility defaults: tenant acme, version 1.0.0, activated.
    extra["mcp.tool_name"] = tool;
    return expose({.ability = ability, .node = node, .metadata = std::move(extra)});
  }

  StateFixture f_;
};

}  // namespace quor::testing
