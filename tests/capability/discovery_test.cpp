/*
 * Checks the three discovery handlers and the name matcher they share, against a RuntimeState
 * filled through the testing helpers. Each test stores node and install records first. It then
 * sends a request wrapped in a tenant envelope through call_unary and inspects the reply message.
 * The requests cover listing capabilities by name pattern, tags and node labels, resolving one
 * install for an ability name, and listing the installs on one node. Records live in a fixture or
 * in a fresh StateFixture per case, so no test sees another's state.
 */
#include "services/capability/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "support/envelopes.h"
#include "support/install_records.h"
#include "support/node_records.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::capability {
namespace {

using quor::testing::call_unary;
using quor::testing::install_record;
using quor::testing::NodeSpec;
using quor::testing::put_install;
using quor::testing::put_node;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

using Labels = std::map<std::string, std::string>;

// Builds the node record from the spec and writes each label into its label map before the record
// is stored, so label selectors have values to match; a key already present takes the given value.
void put_labelled_node(RuntimeState& st, const NodeSpec& spec, const Labels& labels) {
  auto record = quor::testing::node_record(spec);
  for (const auto& [k, v] : labels) (*record.node.mutable_labels())[k] = v;
  put_node(st, std::move(record));
}

// Only a star at the very end acts as a wildcard, turning the rest into a prefix. A star anywhere
// else is a literal character, so "a*b*" means the prefix "a*b" and matches "a*bc" but not "axbc".
// An empty pattern matches every name, and comparison is case-sensitive throughout.
TEST(CapabilityNamePattern, OnlyATrailingStarIsSpecial) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"scan*", "scan", true},
      {"scan*", "scanner", true},
      {"scan*", "xscan", false},
      {"*", "anything", true},
      {"*", "", true},
      {"", "anything", true},
      {"sc*n", "sc*n", true},
      {"sc*n", "scan", false},
      {"a*b*", "a*bc", true},
      {"a*b*", "axbc", false},
      {"Scan", "scan", false},
      {"scan", "scanner", false},
      {"scan*", "Scanner", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_name_matches(c.pattern, c.name), c.matches)
        << c.pattern << " ~ " << c.name;
  }
}

class QueryCapabilitiesTest : public ::testing::Test {
 protected:
  // Three nodes in the caller's tenant with different labels, one node in a second tenant, and
  // five installs. i3 points at a node id with no record and i2 has no tags, which lets the cases
  // below show how a missing node and an empty tag list fare under each filter.
  void SetUp() override {
    auto& st = f_.state();
    put_labelled_node(st, {.id = "n1", .tenant = "acme"}, {{"zone", "eu"}, {"tier", "gold"}});
    put_labelled_node(st, {.id = "n2", .tenant = "acme"}, {{"zone", "us"}});
    put_node(st, {.id = "n3", .tenant = "acme"});
    put_labelled_node(st, {.id = "g1", .tenant = "globex"}, {{"zone", "eu"}});
    put_install(st, {.id = "i1",
                     .node = "n1",
                     .tenant = "acme",
                     .ability = "scanner",
                     .version = "2.1.0",
                     .state = kInstallActivated,
                     .tags = {"ocr", "fast"}});
    put_install(st, {.id = "i2", .node = "n2", .tenant = "acme", .ability = "scan"});
    // Its node is not registered.
    put_install(st,
                {.id = "i3", .node = "gone", .tenant = "acme", .ability = "scan", .tags = {"ocr"}});
    put_install(
        st, {.id = "i4", .node = "g1", .tenant = "globex", .ability = "scanner", .tags = {"ocr"}});
    put_install(
        st, {.id = "i5", .node = "n3", .tenant = "acme", .ability = "printer", .tags = {"ocr"}});
  }

  // "node/name" of each listed capability.
  std::set<std::string> query(const std::string& pattern, const std::vector<std::string>& tags,
                              const Labels& selector, const std::string& tenant = "acme") {
    v1::QueryCapabilitiesRequest r;
    r.set_name_pattern(pattern);
    for (const auto& t : tags) r.add_tags(t);
    for (const auto& [k, v] : selector) (*r.mutable_label_selector())[k] = v;
    const auto reply = call_unary(f_.ctx, handle_query_capabilities, with_envelope(r, tenant));
    // An empty result must come from filtering, not from a failed call: any error reply fails the
    // test here even when nothing is expected.
    EXPECT_FALSE(reply.has_error());
    // A set drops the handler's listing order, which none of these comparisons depend on.
    std::set<std::string> out;
    for (const auto& c : reply.capabilities()) out.insert(c.node_id() + "/" + c.ability_name());
    return out;
  }

  StateFixture f_;
};

// Worked case "all filters": "scan*" keeps n1/scanner, n2/scan and gone/scan. Tag "ocr" then drops
// n2/scan, whose install has no tags. Label tier=gold drops gone/scan, whose node has no record
// and so no labels, leaving only n1/scanner. Every asked tag and label must be present, and a
// repeated tag counts once.
TEST_F(QueryCapabilitiesTest, FiltersByNameTagsAndNodeLabels) {
  using Found = std::set<std::string>;
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> tags;
    Labels selector;
    Found expected;
  };
  // i4 belongs to the second tenant, so it never appears among the caller's results whatever the
  // filters are.
  const Found all_acme = {"n1/scanner", "n2/scan", "gone/scan", "n3/printer"};
  const Case cases[] = {
      {"no filter", "", {}, {}, all_acme},
      {"star", "*", {}, {}, all_acme},
      {"prefix", "scan*", {}, {}, {"n1/scanner", "n2/scan", "gone/scan"}},
      {"exact", "scan", {}, {}, {"n2/scan", "gone/scan"}},
      {"no such name", "scanners", {}, {}, {}},
      {"one tag: installs without tags never match",
       "",
       {"ocr"},
       {},
       {"n1/scanner", "gone/scan", "n3/printer"}},
      {"a tag twice", "", {"ocr", "ocr"}, {}, {"n1/scanner", "gone/scan", "n3/printer"}},
      {"every tag", "", {"ocr", "fast"}, {}, {"n1/scanner"}},
      {"tags are case-sensitive", "", {"OCR"}, {}, {}},
      {"a label", "", {}, {{"zone", "eu"}}, {"n1/scanner"}},
      {"label values compare exactly", "", {}, {{"zone", "EU"}}, {}},
      {"every label", "", {}, {{"zone", "eu"}, {"tier", "gold"}}, {"n1/scanner"}},
      {"one label differs", "", {}, {{"zone", "eu"}, {"tier", "silver"}}, {}},
      {"all filters", "scan*", {"ocr"}, {{"tier", "gold"}}, {"n1/scanner"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(c.pattern, c.tags, c.selector), c.expected) << c.name;
  }
  // The same filters under another tenant see only that tenant's install, and a tenant with no
  // records gets an empty list rather than an error, since the helper checks for one.
  EXPECT_EQ(query("*", {}, {}, "globex"), (Found{"g1/scanner"}));
  EXPECT_EQ(query("*", {}, {}, "initech"), Found{});
}

// The exact pattern "scanner" selects only i1 in this tenant. ability_id is set on the stored
// install through with_entry before the call, so the test can see it copied into the summary.
// Name, version, node, state as an integer and tags in their stored order are copied along with
// it.
TEST_F(QueryCapabilitiesTest, CopiesTheInstallIntoTheSummary) {
  v1::QueryCapabilitiesRequest r;
  r.set_name_pattern("scanner");
  f_.state().capability->installs.with_entry(
      "i1", [](CapabilityInstall* i) { i->ability_id = "ability-scanner"; });
  const auto reply = call_unary(f_.ctx, handle_query_capabilities, with_envelope(r, "acme"));
  ASSERT_EQ(reply.capabilities_size(), 1);
  const auto& c = reply.capabilities(0);
  EXPECT_EQ(c.ability_id(), "ability-scanner");
  EXPECT_EQ(c.ability_name(), "scanner");
  EXPECT_EQ(c.version(), "2.1.0");
  EXPECT_EQ(c.node_id(), "n1");
  EXPECT_EQ(c.state(), static_cast<std::int32_t>(kInstallActivated));
  EXPECT_EQ(std::vector<std::string>(c.tags().begin(), c.tags().end()),
            (std::vector<std::string>{"ocr", "fast"}));
}

// Adds a required tag that no install in these tests carries; since several cases still resolve,
// the handler's choice is not narrowed by required tags.
v1::ResolveCapabilityResponse resolve(StateFixture& f, const std::string& ability,
                                      std::int32_t min_trust, const std::string& tenant = "acme") {
  v1::ResolveCapabilityRequest r;
  r.set_ability_name(ability);
  r.set_min_trust_level(min_trust);
  r.add_required_tags("ignored");
  return call_unary(f.ctx, handle_resolve_capability, with_envelope(r, tenant));
}

// Nodes in healthy or probation state serve; suspect, quarantined and drained nodes do not, even
// at trust 5. An asked minimum of 0 leaves the threshold at 2, so trust 1 fails. Minimums of 4 and
// -1 are used as given and compared signed, so -1 admits trust 0. The install must also be
// activated, in the caller's tenant, named exactly as asked and on a registered node.
TEST(ResolveCapability, NeedsAnActivatedInstallOnAServingTrustedNode) {
  struct Case {
    const char* name;
    // Node state and trust are set by each case; the other defaults describe a resolvable install,
    // and min_trust 0 stands for no asked threshold.
    std::int32_t node_state = 0;
    std::int32_t trust = 0;
    std::int32_t min_trust = 0;
    std::uint32_t install_state = kInstallActivated;
    std::string install_tenant = "acme";
    std::string requested = "camera";
    bool node_registered = true;
    bool resolved = false;
  };
  const Case cases[] = {
      {.name = "healthy", .node_state = kNodeHealthy, .trust = 3, .resolved = true},
      {.name = "probation", .node_state = kNodeProbation, .trust = 2, .resolved = true},
      {.name = "trust 1 is below the default threshold of 2",
       .node_state = kNodeHealthy,
       .trust = 1},
      {.name = "below the asked trust", .node_state = kNodeHealthy, .trust = 3, .min_trust = 4},
      {.name = "at the asked trust",
       .node_state = kNodeHealthy,
       .trust = 4,
       .min_trust = 4,
       .resolved = true},
      {.name = "a negative threshold compares signed",
       .node_state = kNodeHealthy,
       .trust = 0,
       .min_trust = -1,
       .resolved = true},
      {.name = "suspect", .node_state = kNodeSuspect, .trust = 5},
      {.name = "quarantined", .node_state = kNodeQuarantined, .trust = 5},
      {.name = "drained", .node_state = kNodeDrained, .trust = 5},
      {.name = "deactivated",
       .node_state = kNodeHealthy,
       .trust = 3,
       .install_state = kInstallDeactivated},
      {.name = "installed only",
       .node_state = kNodeHealthy,
       .trust = 3,
       .install_state = kInstallInstalled},
      {.name = "other tenant's install",
       .node_state = kNodeHealthy,
       .trust = 3,
       .install_tenant = "globex"},
      {.name = "names compare exactly",
       .node_state = kNodeHealthy,
       .trust = 3,
       .requested = "Camera"},
      {.name = "node not registered",
       .node_state = kNodeHealthy,
       .trust = 3,
       .node_registered = false},
  };
  for (const auto& c : cases) {
    // A fresh state per case, so a node or install left by an earlier case cannot satisfy a later
    // one.
    StateFixture f;
    if (c.node_registered) {
      put_node(f.state(), {.id = "n1", .tenant = "acme", .state = c.node_state, .trust = c.trust});
    }
    put_install(f.state(), {.id = "i1",
                            .node = "n1",
                            .tenant = c.install_tenant,
                            .ability = "camera",
                            .version = "1.2.0",
                            .state = c.install_state});
    const auto reply = resolve(f, c.requested, c.min_trust);
    // The header reports completed even when nothing resolves. The failure travels only in the
    // error, which is retryable and leaves every result field empty.
    EXPECT_EQ(reply.header().status(), "completed") << c.name;
    if (c.resolved) {
      EXPECT_FALSE(reply.has_error()) << c.name;
      EXPECT_EQ(reply.node_id(), "n1") << c.name;
      EXPECT_EQ(reply.install_id(), "i1") << c.name;
      EXPECT_EQ(reply.version(), "1.2.0") << c.name;
      EXPECT_EQ(reply.reason(), "activated capability found on healthy node") << c.name;
    } else {
      EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_NOT_RESOLVED") << c.name;
      EXPECT_EQ(reply.error().message(), "no active capability matched") << c.name;
      EXPECT_TRUE(reply.error().retryable()) << c.name;
      EXPECT_TRUE(reply.error().context().empty()) << c.name;
      EXPECT_TRUE(reply.node_id().empty() && reply.install_id().empty() &&
                  reply.version().empty() && reply.reason().empty())
          << c.name;
    }
  }
}

// Eight activated installs on a drained node sit beside one on a healthy node. The reply must
// still name the healthy one, so resolving keeps looking past candidates whose node cannot serve
// instead of stopping at the first.
TEST(ResolveCapability, PassesOverInstallsWhoseNodeCannotServe) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "drained", .tenant = "acme", .state = kNodeDrained, .trust = 5});
  put_node(st, {.id = "healthy", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  for (int i = 0; i < 8; ++i) {
    put_install(st, {.id = "on-drained-" + std::to_string(i),
                     .node = "drained",
                     .tenant = "acme",
                     .ability = "camera",
                     .state = kInstallActivated});
  }
  put_install(st, {.id = "on-healthy",
                   .node = "healthy",
                   .tenant = "acme",
                   .ability = "camera",
                   .state = kInstallActivated});
  const auto reply = resolve(f, "camera", 0);
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.install_id(), "on-healthy");
  EXPECT_EQ(reply.node_id(), "healthy");
}

// Sorts install ids so the handler's order does not affect the comparison. When error is given, it
// receives the reply's error, so a caller can assert on an empty list and its cause together.
std::vector<std::string> list_node(StateFixture& f, const std::string& node,
                                   const std::vector<std::int32_t>& states,
                                   v1::Error* error = nullptr) {
  v1::ListNodeCapabilitiesRequest r;
  r.set_node_id(node);
  for (auto s : states) r.add_filter_states(s);
  const auto reply = call_unary(f.ctx, handle_list_node_capabilities, with_envelope(r, "acme"));
  if (error != nullptr) *error = reply.error();
  std::vector<std::string> ids;
  for (const auto& c : reply.capabilities()) ids.push_back(c.install_id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Install e sits on n1 but belongs to another tenant, so it is never listed. Filter states are raw
// numbers matched against each install's state, and several numbers select installs in any of
// them. A number no install holds, negative included, gives an empty list. A node id with no
// record is no error: its installs are still listed, and one without installs yields nothing.
TEST(ListNodeCapabilities, ListsTheCallersInstallsOnTheNodeByState) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "n1", .tenant = "acme"});
  put_node(st, {.id = "n2", .tenant = "acme"});
  put_install(st, {.id = "a", .node = "n1", .tenant = "acme", .state = kInstallInstalled});
  put_install(st, {.id = "b", .node = "n1", .tenant = "acme", .state = kInstallActivated});
  put_install(st, {.id = "c", .node = "n1", .tenant = "acme", .state = kInstallDeactivated});
  put_install(st, {.id = "d", .node = "n2", .tenant = "acme", .state = kInstallDeactivated});
  put_install(st, {.id = "e", .node = "n1", .tenant = "globex", .state = kInstallDeactivated});
  put_install(st, {.id = "f", .node = "gone", .tenant = "acme"});

  using Ids = std::vector<std::string>;
  struct Case {
    std::string node;
    std::vector<std::int32_t> states;
    Ids expected;
  };
  const Case cases[] = {
      {"n1", {}, {"a", "b", "c"}},
      {"n1", {7}, {"c"}},
      {"n1", {5, 6}, {"a", "b"}},
      {"n1", {9}, {}},
      {"n1", {-7}, {}},
      // An unregistered node is no error.
      {"gone", {}, {"f"}},
      {"ghost", {}, {}},
  };
  for (const auto& c : cases) {
    v1::Error error;
    EXPECT_EQ(list_node(f, c.node, c.states, &error), c.expected) << c.node;
    // Every case, including those with empty results, must return without an error code.
    EXPECT_TRUE(error.code().empty()) << c.node;
  }
}

TEST(ListNodeCapabilities, CopiesTheInstallAndRefusesAnotherTenantsNode) {
  StateFixture f;
  auto& st = f.state();
  put_node(st, {.id = "n1", .tenant = "acme"});
  put_node(st, {.id = "g1", .tenant = "globex"});
  auto install = install_record({.id = "i1",
                                 .node = "n1",
                                 .tenant = "acme",
                                 .ability = "camera",
                                 .version = "3.0.0",
                                 .state = kInstallActivated});
  // ability_id and both timestamps are set after install_record builds the record, so each can be
  // seen copied unchanged into the node listing.
  install.ability_id = "ability-camera";
  install.installed_at_unix_ms = 1000;
  install.activated_at_unix_ms = 2000;
  put_install(st, std::move(install));

  v1::ListNodeCapabilitiesRequest r;
  r.set_node_id("n1");
  const auto reply = call_unary(f.ctx, handle_list_node_capabilities, with_envelope(r, "acme"));
  ASSERT_EQ(reply.capabilities_size(), 1);
  const auto& c = reply.capabilities(0);
  EXPECT_EQ(c.install_id(), "i1");
  EXPECT_EQ(c.ability_id(), "ability-camera");
  EXPECT_EQ(c.ability_name(), "camera");
  EXPECT_EQ(c.version(), "3.0.0");
  EXPECT_EQ(c.state(), static_cast<std::int32_t>(kInstallActivated));
  EXPECT_EQ(c.installed_at_unix_ms(), 1000);
  EXPECT_EQ(c.activated_at_unix_ms(), 2000);

  // Refused although the node has no installs at all.
  v1::Error error;
  EXPECT_TRUE(list_node(f, "g1", {}, &error).empty());
  // The refusal depends on g1's record belonging to another tenant, not on any install, and it is
  // not marked retryable.
  EXPECT_EQ(error.code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(error.message(), "resource tenant scope mismatch");
  EXPECT_FALSE(error.retryable());
  EXPECT_TRUE(error.context().empty());
}

// A tenant of a single space counts as missing, just like an empty one and a request sent with no
// envelope at all. All three handlers answer with the same unauthenticated error and return no
// data, even though a resolvable install exists.
TEST(Discovery, RefusesACallWithoutTenant) {
  StateFixture f;
  put_node(f.state(), {.id = "n1", .tenant = "acme", .state = kNodeHealthy, .trust = 3});
  put_install(f.state(), {.id = "i1",
                          .node = "n1",
                          .tenant = "acme",
                          .ability = "camera",
                          .state = kInstallActivated});
  v1::QueryCapabilitiesRequest query;
  v1::ResolveCapabilityRequest resolve_request;
  resolve_request.set_ability_name("camera");
  v1::ListNodeCapabilitiesRequest list;
  list.set_node_id("n1");
  const auto q = call_unary(f.ctx, handle_query_capabilities, with_envelope(query, " "));
  const auto r = call_unary(f.ctx, handle_resolve_capability, with_envelope(resolve_request, ""));
  const auto l = call_unary(f.ctx, handle_list_node_capabilities, list);
  for (const v1::Error* e : {&q.error(), &r.error(), &l.error()}) {
    EXPECT_EQ(e->code(), "QUOR_UNAUTHENTICATED");
    EXPECT_EQ(e->message(), "tenant_id is required in envelope");
  }
  EXPECT_TRUE(q.capabilities().empty());
  EXPECT_TRUE(r.node_id().empty() && r.install_id().empty() && r.reason().empty());
  EXPECT_TRUE(l.capabilities().empty());
}

}  // namespace
}  // namespace quor::runtime::capability
