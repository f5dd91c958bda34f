// The member's inventory for its hub (nodes and install summaries of its federation tenant, tools
// only from a package that matches what the install recorded) and the application of the hub's
// node list.

#include "services/federation/member_inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "quor/console_logger.h"
#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/federation/federation_state.h"
#include "support/install_records.h"
#include "support/node_records.h"
#include "support/state_fixture.h"

namespace quor::runtime::federation {
namespace {

using quor::testing::put_install;
using quor::testing::put_node;

// Builds a package whose descriptor carries the name, version and one MCP tool named `tool`; the
// fingerprint is derived from the digest, so digest "d1" gives fingerprint "fp-d1".
capability::CapabilityPackage package(const std::string& name, const std::string& version,
                                      const std::string& digest, const std::string& tool) {
  auto descriptor = std::make_shared<v1::CapabilityDescriptor>();
  descriptor->set_name(name);
  descriptor->set_version(version);
  descriptor->add_mcp_tools()->set_tool_name(tool);
  capability::CapabilityPackage p;
  p.descriptor = std::move(descriptor);
  p.digest = digest;
  p.proof.package_fingerprint = "fp-" + digest;
  return p;
}

// An install on node n1 of tenant acme for ability cam at version 1.0; only the package id and the
// recorded digest vary between cases, and an empty digest stands for nothing recorded.
CapabilityInstall install(const std::string& id, const std::string& package_id,
                          const std::string& digest) {
  CapabilityInstall i = quor::testing::install_record(
      {.id = id, .node = "n1", .tenant = "acme", .ability = "cam", .version = "1.0"});
  i.package_id = package_id;
  i.package_digest = digest;
  return i;
}

// Counts captured lines that contain `text` anywhere, so the same message logged twice counts as
// two.
std::size_t lines_containing(const logger::ScopedLogCapture& capture, const std::string& text) {
  const auto lines = capture.lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.text.find(text) != std::string::npos; });
}

// Each test gets its own StateFixture; st() reaches the runtime state it holds.
class MemberInventoryTest : public ::testing::Test {
 protected:
  RuntimeState& st() { return f_.state(); }
  quor::testing::StateFixture f_;
};

// Reporting filters on tenant alone: a revoked install and a node in state 5 are reported
// unchanged.
TEST_F(MemberInventoryTest, OnlyTheFederationTenantIsReportedWhateverTheState) {
  // n1 belongs to the federation tenant acme and n2 to another tenant, so only n1 and its install
  // may appear.
  put_node(st(), {.id = "n1", .tenant = "acme", .state = 5});
  put_node(st(), {.id = "n2", .tenant = "other", .state = 3});
  CapabilityInstall revoked = quor::testing::install_record(
      {.id = "i1", .node = "n1", .tenant = "acme", .ability = "cam", .state = kInstallRevoked});
  revoked.revision = 7;
  revoked.function_names = {"shoot", "zoom"};
  put_install(st(), revoked);
  put_install(st(), {.id = "i2", .node = "n2", .tenant = "other", .ability = "mic"});

  // n1's state 5 is passed through, whatever it means.
  const auto nodes = local_node_list(st(), "acme");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_id(), "n1");
  EXPECT_EQ(nodes[0].state(), 5);
  const auto abilities = exposed_install_list(st(), "acme");
  ASSERT_EQ(abilities.size(), 1u);
  EXPECT_EQ(abilities[0].state(), static_cast<int>(kInstallRevoked));
  // The install's revision 7 is what the hub sees as state_version.
  EXPECT_EQ(abilities[0].state_version(), 7u);
  // Function names keep their recorded order: "shoot" then "zoom".
  EXPECT_EQ(abilities[0].function_names(1), "zoom");
  // A tenant with no nodes gives empty lists, not an error.
  EXPECT_TRUE(local_node_list(st(), "nobody").empty());
  EXPECT_TRUE(exposed_install_list(st(), "nobody").empty());
}

TEST_F(MemberInventoryTest, ToolsComeOnlyFromAPackageThatMatchesTheInstall) {
  // `warnings` and `not_found` are the expected counts of the mismatch warning and of the
  // missing-package message in the log.
  struct Case {
    const char* name;
    CapabilityInstall install;
    std::vector<std::pair<capability::PackageKey, capability::CapabilityPackage>> packages;
    std::vector<std::string> tools;
    std::size_t warnings;
    std::size_t not_found;
  };
  // Lookup order as the cases show it: the key {package id, version} first, then {ability name,
  // version}, then a scan over every package with the same name and version; a digest mismatch at
  // a key lookup ends the search with one warning and no tools, while the scan skips mismatches
  // silently, and an empty recorded digest accepts any package.
  const std::vector<Case> cases = {
      {"package id key, digest matches",
       install("i1", "pkg", "d1"),
       {{{"pkg", "1.0"}, package("cam", "1.0", "d1", "by-id")}},
       {"by-id"},
       0,
       0},
      // The name lookup would match, but the search ends at the package found by id.
      {"package id key, digest differs",
       install("i1", "pkg", "d1"),
       {{{"pkg", "1.0"}, package("cam", "1.0", "d2", "by-id")},
        {{"cam", "1.0"}, package("cam", "1.0", "d1", "by-name")}},
       {},
       1,
       0},
      {"nothing recorded takes whatever the key finds",
       install("i1", "pkg", ""),
       {{{"pkg", "1.0"}, package("cam", "1.0", "any", "by-id")}},
       {"by-id"},
       0,
       0},
      {"ability name key",
       install("i1", "", "d1"),
       {{{"cam", "1.0"}, package("cam", "1.0", "d1", "by-name")}},
       {"by-name"},
       0,
       0},
      {"scan passes over a mismatch without a warning",
       install("i1", "", "d1"),
       {{{"p1", "1.0"}, package("cam", "1.0", "d2", "wrong")},
        {{"p2", "1.0"}, package("cam", "1.0", "d1", "scanned")}},
       {"scanned"},
       0,
       0},
      {"no package at all",
       install("i1", "", "d1"),
       {{{"p1", "1.0"}, package("cam", "2.0", "d1", "other-version")}},
       {},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps packages from earlier cases out of this one.
    quor::testing::StateFixture fresh;
    put_install(fresh.state(), c.install);
    for (const auto& [key, p] : c.packages)
      fresh.state().capability->packages.insert_or_assign(key, p);
    // Captures from the trace level on, so the warning and the not-found line are both counted.
    logger::ScopedLogCapture capture("trace");
    const auto abilities = exposed_install_list(fresh.state(), "acme");
    // The install is reported even when no package matches; it then simply has no tools.
    ASSERT_EQ(abilities.size(), 1u);
    std::vector<std::string> tools;
    for (const auto& tool : abilities[0].mcp_tools()) tools.push_back(tool.tool_name());
    EXPECT_EQ(tools, c.tools);
    EXPECT_EQ(lines_containing(capture, "SECURITY digest/fingerprint mismatch"), c.warnings);
    EXPECT_EQ(lines_containing(capture, "no package found for install"), c.not_found);
  }
}

// A hub entry for `node_id` owned by runtime `owner`, with an optional label.
v1::FederatedNodeEntry entry(const std::string& node_id, const std::string& owner,
                             const std::string& label = "") {
  v1::FederatedNodeEntry e;
  e.mutable_node()->set_node_id(node_id);
  e.set_owner_runtime_id(owner);
  e.set_owner_runtime_label(label);
  return e;
}

TEST_F(MemberInventoryTest, TheHubsListReplacesTheNodeView) {
  auto& map = st().federation->federated_nodes;
  // "stale" is absent from the hub's list, so it must disappear; "kept" has its label replaced.
  map.insert_or_assign("stale", entry("stale", "runtime-b"));
  map.insert_or_assign("kept", entry("kept", "runtime-b", "old"));

  // The list holds "kept" twice, one node of this runtime, and one entry without a node.
  google::protobuf::RepeatedPtrField<v1::FederatedNodeEntry> list;
  *list.Add() = entry("kept", "runtime-b", "first");
  *list.Add() = entry("mine", "runtime-self");
  // An entry with an owner but no node, which must be skipped.
  v1::FederatedNodeEntry nodeless;
  nodeless.set_owner_runtime_id("runtime-c");
  *list.Add() = nodeless;
  *list.Add() = entry("kept", "runtime-b", "second");
  // Expected: "mine" is dropped as this runtime's own node, the nodeless entry is dropped, and the
  // later "kept" wins, so its label is "second".
  apply_peer_nodes(st(), "runtime-self", list);

  EXPECT_EQ(map.size(), 1u);
  ASSERT_TRUE(map.contains("kept"));
  EXPECT_EQ(map.get("kept")->owner_runtime_label(), "second");

  // A list holding only this runtime's own nodes, like an empty one, empties the view.
  google::protobuf::RepeatedPtrField<v1::FederatedNodeEntry> own_only;
  *own_only.Add() = entry("mine", "runtime-self");
  apply_peer_nodes(st(), "runtime-self", own_only);
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace quor::runtime::federation
