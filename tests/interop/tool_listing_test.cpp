// ListMCPTools and GetMCPToolDetail in-process: the merge of local installs and member nodes,
// filters, order and limit, and the detail lookups with their not-found texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/interop_fixture.h"
#include "services/federation/federation_state.h"
#include "services/interop/interop.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"

namespace quor::testing {
namespace {

namespace interop = runtime::interop;

class ToolListingTest : public InteropTest {
 protected:
  // The defaults apply no filter: empty pattern, no tags, any node, and limit 0.
  v1::ListMcpToolsResponse list(const std::string& pattern = "", std::vector<std::string> tags = {},
                                const std::string& node = "", int limit = 0) {
    v1::ListMcpToolsRequest r = with_envelope(v1::ListMcpToolsRequest{}, "acme");
    r.set_name_pattern(pattern);
    for (const auto& tag : tags) r.add_tags(tag);
    r.set_node_id(node);
    r.set_limit(limit);
    return call_unary(ctx(), interop::handle_list_mcp_tools, std::move(r));
  }

  // "name@node,node" per entry, in reply order.
  std::vector<std::string> names(const v1::ListMcpToolsResponse& reply) {
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    std::vector<std::string> out;
    for (const auto& entry : reply.tools()) {
      std::string text = entry.summary().tool_name() + "@";
      for (int i = 0; i < entry.node_ids_size(); ++i) {
        text += (i ? "," : "") + entry.node_ids(i);
      }
      // Each entry's node count must match its list of node ids.
      EXPECT_EQ(entry.available_nodes(), entry.node_ids_size());
      out.push_back(text);
    }
    return out;
  }

  // Adds a federated member node of tenant acme with one ability. Each tool's description is
  // "<ability> <version>", which shows which version's summary won the merge; function names are
  // listed as well.
  void put_member_node(const std::string& id, const std::string& ability,
                       const std::string& version, std::vector<std::string> tools,
                       std::vector<std::string> functions = {}) {
    v1::FederatedNodeEntry entry;
    entry.mutable_node()->set_node_id(id);
    entry.mutable_node()->set_tenant_id("acme");
    entry.mutable_node()->set_online(true);
    entry.mutable_node()->set_state(runtime::kNodeHealthy);
    auto* summary = entry.add_abilities();
    summary->set_ability_name(ability);
    summary->set_version(version);
    summary->set_state(6);
    for (const auto& tool : tools) {
      auto* t = summary->add_mcp_tools();
      t->set_tool_name(tool);
      t->set_description(ability + " " + version);
    }
    for (const auto& f : functions) summary->add_function_names(f);
    st().federation->federated_nodes.insert_or_assign(id, std::move(entry));
  }
};

TEST_F(ToolListingTest, OneEntryPerToolInByteOrderWithSortedNodes) {
  // Node "off" is put online first and then replaced by an offline record on the next line.
  for (const char* node : {"b", "a", "off"}) put_node({.id = node});
  put_node({.id = "off", .online = false});
  expose_tool("cam", "b", "b");
  expose_tool("cam", "b", "a");
  expose_tool("cam", "b", "off");
  expose_tool("mic", "a", "a");
  expose_tool("big", "B", "a");
  // Names sort by byte, so "B" < "a" < "b". Tool "b" is one entry with its node ids sorted, and
  // offline "off" is left out.
  EXPECT_EQ(names(list()), (std::vector<std::string>{"B@a", "a@a", "b@a,b"}));
  // "*" lists the same as no pattern.
  EXPECT_EQ(names(list("*")), names(list()));
  EXPECT_EQ(names(list("", {}, "b")), (std::vector<std::string>{"b@b"}));
  // A limit keeps the first entries in sort order.
  EXPECT_EQ(names(list("", {}, "", 2)), (std::vector<std::string>{"B@a", "a@a"}));
  // A negative limit lists everything, like zero.
  EXPECT_EQ(names(list("", {}, "", -1)).size(), 3u);
}

TEST_F(ToolListingTest, PatternsAndTags) {
  put_node({.id = "n1"});
  expose({.ability = "x1", .metadata = {{"mcp.tool_name", "scan"}}, .tags = {"x", "y", "z"}});
  expose({.ability = "x2", .metadata = {{"mcp.tool_name", "scanner"}}, .tags = {"x"}});
  expose({.ability = "x3", .metadata = {{"mcp.tool_name", "sc*an"}}});
  struct Case {
    std::string pattern;
    std::vector<std::string> tags;
    std::vector<std::string> expected;
  };
  // Matching is case-sensitive. A trailing "*" matches a prefix, but an inner "*" is literal:
  // "sc*an" does not list "scan". Every requested tag must be on the install, compared
  // case-sensitively.
  const Case cases[] = {
      {"scan*", {}, {"scan@n1", "scanner@n1"}},
      {"SCAN*", {}, {}},
      {"scan", {}, {"scan@n1"}},
      {"sc*an", {}, {"sc*an@n1"}},
      {"sc*", {}, {"sc*an@n1", "scan@n1", "scanner@n1"}},
      {"", {"x", "y"}, {"scan@n1"}},
      {"", {"x"}, {"scan@n1", "scanner@n1"}},
      {"", {"X"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(list(c.pattern, c.tags)), c.expected) << c.pattern;
  }
}

// Versions compare by number, so 1.10.0 beats 1.9.0 and 1.2.0. The merged entry takes m1's version
// and description, while listing the nodes of all three.
TEST_F(ToolListingTest, MemberNodesMergeAndPreferTheNewerVersion) {
  put_node({.id = "local"});
  expose({.ability = "cam",
          .node = "local",
          .version = "1.2.0",
          .metadata = {{"mcp.tool_name", "shoot"}}});
  put_member_node("m1", "cam", "1.10.0", {"shoot"});
  put_member_node("m2", "cam", "1.9.0", {"shoot"});
  put_member_node("m3", "sensor", "1.0.0", {}, {"read_temp"});
  const auto reply = list();
  // m3's function name is listed as a tool with an empty description.
  EXPECT_EQ(names(reply), (std::vector<std::string>{"read_temp@m3", "shoot@local,m1,m2"}));
  ASSERT_EQ(reply.tools_size(), 2);
  EXPECT_EQ(reply.tools(1).ability_version(), "1.10.0");
  EXPECT_EQ(reply.tools(1).summary().description(), "cam 1.10.0");
  EXPECT_EQ(reply.tools(0).summary().description(), "");
}

TEST_F(ToolListingTest, DetailLocalMemberAndNotFound) {
  put_node({.id = "n1"});
  expose({.ability = "cam",
          .metadata = {{"mcp.tool_name", "shoot"},
                       {"mcp.instructions", "aim first"},
                       {"mcp.context_bindings", R"({"k":"v"})"}}});
  put_member_node("m1", "far", "2.0.0", {}, {"far_fn"});

  // The detail call needs a tenant envelope; an empty node id searches everywhere.
  auto detail = [&](const std::string& tool, const std::string& node) {
    v1::GetMcpToolDetailRequest r = with_envelope(v1::GetMcpToolDetailRequest{}, "acme");
    r.set_tool_name(tool);
    r.set_node_id(node);
    return call_unary(ctx(), interop::handle_get_mcp_tool_detail, std::move(r));
  };
  const auto local = detail("shoot", "");
  EXPECT_FALSE(local.has_error());
  EXPECT_EQ(local.tool().instructions(), "aim first");
  EXPECT_EQ(local.tool().context_bindings().at("k"), "v");
  EXPECT_EQ(local.ability_name(), "cam");
  EXPECT_EQ(local.ability_version(), "1.0.0");
  EXPECT_EQ(local.node_id(), "n1");
  EXPECT_EQ(local.header().status(), "completed");

  const auto member = detail("far_fn", "");
  EXPECT_FALSE(member.has_error());
  EXPECT_EQ(member.tool().tool_name(), "far_fn");
  EXPECT_EQ(member.tool().description(), "");
  EXPECT_EQ(member.node_id(), "m1");

  // session_bridge is answered on a named node with the version "builtin", although no install
  // exposes it.
  const auto builtin = detail("session_bridge", "n1");
  EXPECT_EQ(builtin.ability_name(), "session_bridge");
  EXPECT_EQ(builtin.ability_version(), "builtin");

  const auto anywhere = detail("nope", "");
  EXPECT_EQ(anywhere.error().code(), "NOT_FOUND");
  EXPECT_EQ(anywhere.error().message(),
            "tool 'nope' not found on any local install or federated node");
  EXPECT_FALSE(anywhere.has_tool());
  // The node id is quoted exactly as given, space included.
  const auto on_node = detail("nope", "n 1");
  EXPECT_EQ(on_node.error().message(),
            "tool 'nope' not found on node 'n 1' (searched local installs and federation)");
  EXPECT_EQ(on_node.header().status(), "completed");
}

// With no envelope there is no tenant, so the call is refused, yet the header still reports
// completed.
TEST_F(ToolListingTest, ATenantIsRequired) {
  const auto reply = call_unary(ctx(), interop::handle_list_mcp_tools, v1::ListMcpToolsRequest{});
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(reply.header().status(), "completed");
}

}  // namespace
}  // namespace quor::testing
