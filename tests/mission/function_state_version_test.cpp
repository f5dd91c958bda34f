// The state version a dispatch records for a step's function: the highest revision among the
// tenant's installs and the abilities member runtimes of the tenant advertise to this hub.

#include <gtest/gtest.h>

#include "services/federation/federation_state.h"
#include "services/mission/mission_dispatch.h"
#include "support/install_records.h"
#include "support/state_fixture.h"

namespace quor::testing {
namespace {

// Replaces any member with the same runtime id by one whose single ability lists an unrelated
// function before the given one. The lookup therefore has to search the whole name list, not just
// its first entry.
void put_member(runtime::RuntimeState& st, const std::string& runtime_id,
                const std::string& tenant, const std::string& function,
                std::uint64_t state_version) {
  runtime::federation::FederationMember member;
  member.runtime_id = runtime_id;
  member.tenant_id = tenant;
  v1::FederatedAbilitySummary ability;
  ability.set_ability_name("cam");
  ability.add_function_names("other");
  ability.add_function_names(function);
  ability.set_state_version(state_version);
  member.abilities.push_back(ability);
  st.federation->members.insert_or_assign(runtime_id, std::move(member));
}

// Starts from one local install at revision 4. A member of the same tenant advertising 9 raises
// the result to 9. A higher version from another tenant (50), or one for a different function name
// ("snapshot", 70), is ignored. A function known nowhere yields 0.
TEST(FunctionStateVersion, HighestOfLocalInstallsAndTheTenantsMembers) {
  StateFixture f;
  runtime::CapabilityInstall local = install_record({.id = "i1", .tenant = "acme"});
  local.function_names = {"snap"};
  local.revision = 4;
  put_install(f.state(), std::move(local));
  EXPECT_EQ(runtime::mission::lookup_function_state_version(f.state(), "acme", "snap"), 4u);

  put_member(f.state(), "runtime-a", "acme", "snap", 9);
  put_member(f.state(), "runtime-b", "globex", "snap", 50);
  put_member(f.state(), "runtime-c", "acme", "snapshot", 70);
  EXPECT_EQ(runtime::mission::lookup_function_state_version(f.state(), "acme", "snap"), 9u);
  EXPECT_EQ(runtime::mission::lookup_function_state_version(f.state(), "acme", "zoom"), 0u);
}

}  // namespace
}  // namespace quor::testing
