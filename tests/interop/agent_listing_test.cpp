// ListA2AAgents and GetA2AAgentCard in-process: which nodes are agents, their cards, filters,
// byte order, page tokens and pages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/interop_fixture.h"
#include "services/interop/agent_card.h"
#include "services/interop/interop.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"

namespace quor::testing {
namespace {

namespace interop = runtime::interop;

// list() sends an "acme" envelope unless with_tenant is false. agent() stores a node and exposes
// ability "cam-<id>" on it with a2a.skill_id and a2a.tags metadata, which is what makes the node
// listable as an agent.
class AgentListingTest : public InteropTest {
 protected:
  v1::ListA2aAgentsResponse list(const std::string& token, int limit = 0,
                                 std::vector<std::string> tags = {}, const std::string& owner = "",
                                 bool with_tenant = true) {
    v1::ListA2aAgentsRequest r;
    if (with_tenant) *r.mutable_envelope() = envelope("acme");
    r.set_page_token(token);
    r.set_limit(limit);
    for (const auto& tag : tags) r.add_tags(tag);
    r.set_owner_id(owner);
    return call_unary(ctx(), interop::handle_list_a2a_agents, std::move(r));
  }

  static std::vector<std::string> ids(const v1::ListA2aAgentsResponse& reply) {
    std::vector<std::string> out;
    for (const auto& agent : reply.agents()) out.push_back(agent.node_id());
    return out;
  }

  void agent(const std::string& id, const std::string& tags = "x") {
    put_node({.id = id});
    expose({.ability = "cam-" + id,
            .node = id,
            .metadata = {{"a2a.skill_id", "snap-" + id}, {"a2a.tags", tags}}});
  }
};

// The page token is an offset into the sorted list of five agents. " 2 " and "+2" parse, so
// surrounding blanks and a leading plus are allowed, and empty or blank text means 0. "-1", a bare
// "+" and "2x" are rejected. 18446744073709551616 is 2^64 and overflows uint64, while 2^64 - 1
// parses and yields an empty page.
TEST_F(AgentListingTest, PageTokens) {
  for (const char* id : {"a", "b", "c", "d", "e"}) agent(id);
  struct Case {
    std::string token;
    std::string error_or_first;
  };
  const Case cases[] = {
      {" 2 ", "c"},
      {"+2", "c"},
      {"", "a"},
      {"   ", "a"},
      {"-1", "QUOR_INVALID_PAGE_TOKEN"},
      {"+", "QUOR_INVALID_PAGE_TOKEN"},
      {"2x", "QUOR_INVALID_PAGE_TOKEN"},
      {"18446744073709551616", "QUOR_INVALID_PAGE_TOKEN"},
      {"18446744073709551615", ""},
  };
  for (const Case& c : cases) {
    const auto reply = list(c.token);
    if (c.error_or_first.starts_with("QUOR_")) {
      EXPECT_EQ(reply.error().code(), c.error_or_first) << c.token;
      EXPECT_EQ(reply.error().message(), "page_token must be an unsigned integer offset");
      EXPECT_EQ(reply.agents_size(), 0);
    } else {
      EXPECT_FALSE(reply.has_error()) << c.token;
      EXPECT_EQ(reply.agents_size() ? reply.agents(0).node_id() : "", c.error_or_first) << c.token;
    }
  }
  // A bad token is reported before a missing tenant.
  EXPECT_EQ(list("x", 0, {}, "", false).error().code(), "QUOR_INVALID_PAGE_TOKEN");
  // With a valid empty token, the missing tenant is then reported as QUOR_UNAUTHENTICATED.
  EXPECT_EQ(list("", 0, {}, "", false).error().code(), "QUOR_UNAUTHENTICATED");
}

// Agents are stored out of order but listed sorted by id. next_page_token is the offset of the
// next item, for example "2", then "4", then empty when none remain. Offsets past the end give an
// empty page without error. A limit of -3 or 0 from offset 1 returns all four remaining agents
// with no next token.
TEST_F(AgentListingTest, Pages) {
  for (const char* id : {"e", "c", "a", "d", "b"}) agent(id);
  auto first = list("", 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.next_page_token(), "2");
  auto second = list("2", 2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(second.next_page_token(), "4");
  auto last = list("4", 2);
  EXPECT_EQ(ids(last), (std::vector<std::string>{"e"}));
  EXPECT_EQ(last.next_page_token(), "");
  for (const char* beyond : {"5", "9"}) {
    const auto empty = list(beyond, 2);
    EXPECT_EQ(empty.agents_size(), 0);
    EXPECT_EQ(empty.next_page_token(), "");
    EXPECT_FALSE(empty.has_error());
  }
  EXPECT_EQ(ids(list("1", -3)).size(), 4u);
  EXPECT_EQ(list("1", 0).next_page_token(), "");
}

TEST_F(AgentListingTest, WhoIsAnAgent) {
  agent("B");
  agent("a");
  agent("aa");
  agent("susp");
  // Putting the node again after exposing it replaces its state with suspect, which removes it
  // from the list.
  put_node({.id = "susp", .state = runtime::kNodeSuspect});
  agent("off");
  put_node({.id = "off", .online = false});
  put_node({.id = "probation", .state = runtime::kNodeProbation});
  expose({.ability = "p", .node = "probation", .metadata = {{"a2a.skill_id", "s"}}});
  put_node({.id = "bare"});  // no card, no skill
  put_node({.id = "theirs", .tenant = "globex"});
  expose(
      {.ability = "t", .node = "theirs", .tenant = "globex", .metadata = {{"a2a.skill_id", "s"}}});
  // "B" sorts before "a", so ordering is by bytes. Suspect, offline, bare and other-tenant nodes
  // are left out, while a probation node with a skill is listed.
  EXPECT_EQ(ids(list("")), (std::vector<std::string>{"B", "a", "aa", "probation"}));

  auto card = [&](const std::string& node) {
    v1::GetA2aAgentCardRequest r = with_envelope(v1::GetA2aAgentCardRequest{}, "acme");
    r.set_node_id(node);
    return call_unary(ctx(), interop::handle_get_a2a_agent_card, std::move(r));
  };
  const auto found = card("a");
  ASSERT_FALSE(found.has_error());
  EXPECT_EQ(found.node_state(), runtime::kNodeHealthy);
  EXPECT_EQ(found.card().name(), "a");
  // Without a stored card, the built card uses the node id as its name, "unknown" as provider and
  // "1.0" as version, with one skill taken from the metadata.
  EXPECT_EQ(found.card().provider(), "unknown");
  EXPECT_EQ(found.card().version(), "1.0");
  EXPECT_EQ(found.card().url(), "https://agents.quor.local/v1/a2a/agents/a");
  EXPECT_EQ(found.card().authentication().at("scheme"), "bearer");
  ASSERT_EQ(found.card().skills_size(), 1);
  EXPECT_EQ(found.card().skills(0).skill_id(), "snap-a");
  for (const char* missing : {"theirs", "susp", "off", "bare", "nobody"}) {
    const auto reply = card(missing);
    EXPECT_EQ(reply.error().code(), "QUOR_A2A_AGENT_NOT_FOUND") << missing;
    EXPECT_EQ(reply.error().message(), "a2a agent not found");
    // Every not-found reply echoes the requested node id and carries node_state 7 and no card.
    EXPECT_EQ(reply.node_state(), 7);
    EXPECT_EQ(reply.node_id(), missing);
    EXPECT_FALSE(reply.has_card());
  }
}

// Requested tags must all be present: only "one" carries both x and y, because "x, y" is split
// into separate tags. Tag matching is case-sensitive, and owner_id must match exactly, trailing
// blank included.
TEST_F(AgentListingTest, TagsAndOwnerFilter) {
  agent("one", "x, y");
  agent("two", "x");
  put_node({.id = "owned", .owner = "ops"});
  expose({.ability = "o", .node = "owned", .metadata = {{"a2a.skill_id", "s"}, {"a2a.tags", "y"}}});
  EXPECT_EQ(ids(list("", 0, {"x", "y"})), (std::vector<std::string>{"one"}));
  EXPECT_EQ(ids(list("", 0, {"X"})), (std::vector<std::string>{}));
  EXPECT_EQ(ids(list("", 0, {}, "ops")), (std::vector<std::string>{"owned"}));
  EXPECT_EQ(ids(list("", 0, {}, "ops ")), (std::vector<std::string>{}));
}

// A drained node's stored card keeps its name, but its stored "old" skill is dropped. Once the
// node is healthy, skills come from the exposed abilities, and two abilities with the same skill
// id give two skills.
TEST_F(AgentListingTest, StoredCardsKeepTheirFieldsAndLoseTheirSkills) {
  runtime::NodeRecord record;
  record.node.set_node_id("n1");
  record.node.set_tenant_id("acme");
  record.node.set_state(runtime::kNodeDrained);
  record.node.set_online(true);
  record.node.mutable_a2a_card()->set_name("stored");
  record.node.mutable_a2a_card()->add_skills()->set_skill_id("old");
  st().control_plane->nodes.insert_or_assign("n1", record);
  expose({.ability = "cam", .metadata = {{"a2a.skill_id", "new"}}});
  expose({.ability = "cam2", .metadata = {{"a2a.skill_id", "new"}}});

  // Not placeable: the stored card alone.
  auto card = interop::build_a2a_agent_card(st(), record);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->name(), "stored");
  EXPECT_EQ(card->skills_size(), 0);

  put_node({.id = "n1"});
  record.node.set_state(runtime::kNodeHealthy);
  card = interop::build_a2a_agent_card(st(), record);
  ASSERT_TRUE(card);
  ASSERT_EQ(card->skills_size(), 2);
  EXPECT_EQ(card->skills(0).skill_id(), "new");
  EXPECT_EQ(card->skills(1).skill_id(), "new");
}

}  // namespace
}  // namespace quor::testing
