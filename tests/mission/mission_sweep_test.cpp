/*
 * mission_pass removes terminal missions whose retention time has passed and returns how many it
 * removed. Missions are put straight into the registry with set states and timestamps, and the
 * pass runs with the fixture's config.
 */
#include "services/mission/mission_sweep.h"

#include <gtest/gtest.h>

#include "services/mission/mission_state.h"
#include "support/state_fixture.h"

namespace quor::runtime::mission {
namespace {

using quor::testing::StateFixture;

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(MissionPass, RemovesOnlyTerminalMissionsPastRetention) {
  StateFixture f({}, kNow);
  auto& st = f.state();
  // A mission created with no finished time is judged by its creation time. "done" and "rolled"
  // sit at exactly one day old and are removed, while "recent", one millisecond newer, is kept.
  // The older "running" mission is kept because of its state.
  const std::int64_t old = kNow - 86400000;
  auto put = [&](std::string id, std::int32_t state, std::int64_t finished, std::int64_t created) {
    Mission m;
    m.mission_id = id;
    m.state = state;
    m.finished_at_unix_ms = finished;
    m.created_at_unix_ms = created;
    st.mission->missions.insert_or_assign(std::move(id), std::move(m));
  };
  put("done", 5, old, 0);
  put("rolled", 8, 0, old);
  put("recent", 6, old + 1, 0);
  put("running", 3, 0, old - 1);
  EXPECT_EQ(mission_pass(st.config, *st.mission, kNow), 2u);
  EXPECT_EQ(st.mission->missions.size(), 2u);
  EXPECT_TRUE(st.mission->missions.contains("recent"));
  EXPECT_TRUE(st.mission->missions.contains("running"));
}

}  // namespace
}  // namespace quor::runtime::mission
