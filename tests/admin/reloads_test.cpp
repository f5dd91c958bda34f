/*
 * Tests the two reload methods. ReloadLimits stores each limit with a positive value under the key
 * scope:scope_id:limit_type and reports every other limit in request order. ReloadBootstrapConfig
 * only acknowledges how many entries it received. A dry run counts limits without storing them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "services/admin/admin.h"
#include "services/admin/admin_state.h"

namespace quor::runtime::admin {
namespace {

using quor::testing::run_coro;

// One limit as the test spells it out; reload copies it field by field into the request.
struct Limit {
  std::string scope, scope_id, limit_type;
  std::int64_t value;
};

v1::ReloadLimitsResponse reload(AdminFixture& f, const std::vector<Limit>& limits, bool dry_run) {
  auto request = AdminFixture::request_for<v1::ReloadLimitsRequest>("acme");
  for (const auto& l : limits) {
    auto* c = request.add_limits();
    c->set_scope(l.scope);
    c->set_scope_id(l.scope_id);
    c->set_limit_type(l.limit_type);
    c->set_value(l.value);
  }
  request.set_dry_run(dry_run);
  auto call = bearer_call("admin");
  return run_outcome(handle_reload_limits(f.ctx, request, call)).reply();
}

TEST(ReloadLimits, AppliesPositiveValuesAndReportsTheOthersInOrder) {
  struct Case {
    const char* name;
    std::vector<Limit> limits;
    bool dry_run;
    std::int32_t accepted, rejected;
    std::vector<std::string> rejections;
    std::vector<std::pair<std::string, std::int64_t>> stored;
  };
  // In "mixed", 0 and -1 are both refused, and each rejection is named as scope:limit_type. The
  // parts are joined untrimmed, so " s ", "" and "t" give the key " s ::t".
  const std::vector<Case> cases = {
      {"empty", {}, false, 0, 0, {}, {}},
      {"mixed",
       {{"tenant", "acme", "rps", 5}, {"node", "n1", "calls", 0}, {"tenant", "x", "burst", -1}},
       false,
       1,
       2,
       {"node:calls invalid value", "tenant:burst invalid value"},
       {{"tenant:acme:rps", 5}}},
      {"dry run stores nothing",
       {{"a", "b", "c", 1}, {"a", "b", "d", 2}, {"a", "b", "e", 3}, {"z", "", "w", 0}},
       true,
       3,
       1,
       {"z:w invalid value"},
       {}},
      {"same key twice keeps the later value",
       {{"tenant", "acme", "rps", 5}, {"tenant", "acme", "rps", 7}},
       false,
       2,
       0,
       {},
       {{"tenant:acme:rps", 7}}},
      {"parts taken as they come", {{" s ", "", "t", 9}}, false, 1, 0, {}, {{" s ::t", 9}}},
  };
  for (const auto& c : cases) {
    AdminFixture f;
    f.add_token("admin", "acme", {"admin"});
    const auto reply = reload(f, c.limits, c.dry_run);
    EXPECT_FALSE(reply.has_error()) << c.name;
    EXPECT_EQ(reply.accepted(), c.accepted) << c.name;
    EXPECT_EQ(reply.rejected(), c.rejected) << c.name;
    EXPECT_EQ(std::vector<std::string>(reply.rejections().begin(), reply.rejections().end()),
              c.rejections)
        << c.name;
    // The stored count is compared first, so a key written twice still shows one entry. Both
    // writes count as accepted, and the later value is the one kept.
    EXPECT_EQ(f.state().admin->limits.size(), c.stored.size()) << c.name;
    for (const auto& [key, value] : c.stored) {
      EXPECT_EQ(f.state().admin->limits.get(key), value) << c.name << " " << key;
    }
  }
}

// The "*" scope is enough for this method. Entry contents and formats are never checked, and a dry
// run reports zero accepted rather than four.
TEST(ReloadBootstrapConfig, AcknowledgesTheEntryCountOnly) {
  AdminFixture f;
  f.add_token("admin", "acme", {"*"});
  for (bool dry_run : {false, true}) {
    auto request = AdminFixture::request_for<v1::ReloadBootstrapConfigRequest>("acme");
    for (int i = 0; i < 4; ++i) {
      auto* e = request.add_entries();
      e->set_key("k" + std::to_string(i));
      e->set_value("not checked");
      e->set_format("yaml?");
    }
    request.set_dry_run(dry_run);
    auto call = bearer_call("admin");
    const auto reply = run_outcome(handle_reload_bootstrap_config(f.ctx, request, call)).reply();
    EXPECT_FALSE(reply.has_error());
    EXPECT_EQ(reply.accepted(), dry_run ? 0 : 4);
    EXPECT_EQ(reply.rejected(), 0);
    EXPECT_EQ(reply.rejections_size(), 0);
  }
}

}  // namespace
}  // namespace quor::runtime::admin
