#pragma once
// Checking a submitted plan (ids, dependencies, cycles, failure policies) and the dependency
// graph that the orchestrator walks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quor/v1/common.pb.h"
#include "services/mission/mission_state.h"

namespace quor::runtime::mission {

struct StepGraph {
  // Step id to the number of its `depends_on` entries.
  std::unordered_map<std::string, std::size_t> in_degree;
  // Step id to the ids of the steps that name it in `depends_on`, in plan order.
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  // Step id to its position in the plan.
  std::unordered_map<std::string, std::size_t> index;
};

StepGraph build_step_graph(const MissionPlan& steps);

// Every step whose in-degree is 0, in the map's own order.
std::deque<std::string> collect_ready_steps(
    const std::unordered_map<std::string, std::size_t>& in_degree);

// The first failing check of a plan, in this order: no steps, a blank function name, too many
// steps, empty or duplicate step ids, self, missing or duplicate dependencies, a cycle, a bad
// failure policy. Nodes are checked by the caller.
std::optional<v1::Error> validate_mission_steps(const MissionPlan& steps, std::uint64_t max_steps);

}  // namespace quor::runtime::mission
