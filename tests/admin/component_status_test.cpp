/*
 * Checks GetComponentStatus, which reports three fixed components for the envelope tenant without
 * needing any token. Each component carries one count of that tenant's records, and the reply can
 * be narrowed to one component by its exact name. The records are put straight into the node,
 * invocation and stream maps and then read back through status_of.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_fixture.h"
#include "services/admin/admin.h"
#include "services/control_plane/control_plane_state.h"
#include "services/invocation/invocation_state.h"
#include "services/stream/stream_state.h"

namespace quor::runtime::admin {
namespace {

using quor::testing::run_coro;

// An empty component name asks for every component, which the first test relies on.
v1::GetComponentStatusResponse status_of(AdminFixture& f, const std::string& tenant,
                                         const std::string& component = {}) {
  v1::GetComponentStatusRequest request;
  request.mutable_envelope()->set_tenant_id(tenant);
  request.set_component(component);
  OperationContext call;  // no token: only the envelope tenant is needed
  return run_outcome(handle_get_component_status(f.ctx, request, call)).reply();
}

TEST(GetComponentStatus, CountsOnlyTheCallersRecords) {
  AdminFixture f;
  auto& st = f.state();
  put_node(f.state(), {.id = "n1", .tenant = "acme", .state = kNodeHealthy});
  put_node(f.state(), {.id = "n2", .tenant = "acme", .state = kNodeDrained});
  put_node(f.state(), {.id = "n3", .tenant = "other", .state = kNodeHealthy});
  // All three acme invocations count toward "active" below, the completed and the failed one
  // included; only i4, which belongs to the other tenant, is left out.
  for (auto [id, tenant, state] : {std::tuple{"i1", "acme", kInvocationCompleted},
                                   {"i2", "acme", kInvocationFailed},
                                   {"i3", "acme", kInvocationRunning},
                                   {"i4", "other", kInvocationRunning}}) {
    InvocationRecord r;
    r.invocation_id = id;
    r.tenant_id = tenant;
    r.state = state;
    st.invocation->invocations.insert_or_assign(id, r);
  }
  // s1 counts for acme even though it holds "closed"; s2 belongs to the other tenant and is left
  // out.
  st.stream->streams.insert_or_assign("s1", StreamSession{"acme", "n1", "closed"});
  st.stream->streams.insert_or_assign("s2", StreamSession{"other", "n3", "open"});
  // Each component's checked_at_unix_ms must equal this clock value.
  f.clock->set(1234);

  const auto reply = status_of(f, "acme");
  ASSERT_FALSE(reply.has_error());
  ASSERT_EQ(reply.components_size(), 3);
  // The node count is 2 because the drained n2 is included and n3 belongs to another tenant.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected = {
      {"control_plane", "node registry responsive", "nodes", "2"},
      {"invocation", "dispatcher healthy", "active", "3"},
      {"stream_manager", "stream manager healthy", "sessions", "1"},
  };
  for (int i = 0; i < 3; ++i) {
    const auto& c = reply.components(i);
    const auto& [name, message, key, count] = expected[i];
    EXPECT_EQ(c.component(), name);
    EXPECT_EQ(c.status(), 1);
    EXPECT_EQ(c.message(), message);
    EXPECT_EQ(c.checked_at_unix_ms(), 1234);
    ASSERT_EQ(c.details_size(), 1);
    EXPECT_EQ(c.details().at(key), count) << name;
  }

  // A tenant with no records still gets all three components, each with a zero count.
  const auto empty = status_of(f, "nobody");
  ASSERT_EQ(empty.components_size(), 3);
  EXPECT_EQ(empty.components(0).details().at("nodes"), "0");
}

TEST(GetComponentStatus, ComponentNameSelectsExactly) {
  AdminFixture f;
  // Matching is exact and case-sensitive, with no trimming; an unmatched name yields no components
  // and no error.
  const std::vector<std::pair<std::string, int>> cases = {{"invocation", 1},  {"stream_manager", 1},
                                                          {"Invocation", 0},  {"control-plane", 0},
                                                          {" invocation", 0}, {"storage", 0}};
  for (const auto& [name, count] : cases) {
    const auto reply = status_of(f, "acme", name);
    EXPECT_FALSE(reply.has_error()) << name;
    ASSERT_EQ(reply.components_size(), count) << name;
    if (count == 1) {
      EXPECT_EQ(reply.components(0).component(), name);
    }
  }
}

TEST(GetComponentStatus, MissingTenantIsAnError) {
  AdminFixture f;
  const auto reply = status_of(f, "");
  EXPECT_EQ(reply.error().code(), "QUOR_UNAUTHENTICATED");
  EXPECT_EQ(reply.error().message(), "tenant_id is required in envelope");
  EXPECT_EQ(reply.components_size(), 0);
}

}  // namespace
}  // namespace quor::runtime::admin
