/*
 * Checks a submitted plan through a fixed chain of checks and returns the first error found. It
 * also builds the StepGraph of in-degrees, dependents and plan positions. has_cycle runs Kahn's
 * algorithm over that graph using build_step_graph and collect_ready_steps. The order matters: the
 * id and dependency checks run first because the cycle check relies on unique ids and on every
 * dependency naming an existing step.
 */
#include "services/mission/mission_validation.h"

#include <algorithm>
#include <unordered_set>

#include "quor/v1/mission.pb.h"
#include "runtime/text.h"
#include "services/common/errors.h"

namespace quor::runtime::mission {

namespace {

// Built by appending: g++ 12 at -O3 misreads `"literal" + std::string` as an overlapping copy
// (-Wrestrict), which breaks Release builds with warnings as errors.
std::string in_quotes(std::string_view text) {
  // Reserving the two quote characters up front avoids a reallocation.
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

v1::Error invalid(std::string_view code, std::string message) {
  return error_new(code, std::move(message), false);
}

std::optional<v1::Error> check_step_ids(const MissionPlan& steps) {
  // The views point into the plan's own strings, which outlive the set.
  std::unordered_set<std::string_view> seen;
  seen.reserve(steps.size());
  for (const v1::MissionStep& step : steps) {
    if (step.step_id().empty()) {
      return invalid("QUOR_MISSION_EMPTY_STEP_ID", "step_id must not be empty");
    }
    // insert fails on the second occurrence; for ids a, b, a the error names "a".
    if (!seen.insert(step.step_id()).second) {
      return invalid("QUOR_MISSION_DUPLICATE_STEP", "duplicate step_id " + in_quotes(step.step_id()));
    }
  }
  return std::nullopt;
}

std::optional<v1::Error> check_dependencies(const MissionPlan& steps) {
  // All ids are gathered first, so a step may depend on a step that comes later in the plan.
  std::unordered_set<std::string_view> ids;
  ids.reserve(steps.size());
  for (const v1::MissionStep& step : steps) ids.insert(step.step_id());
  for (const v1::MissionStep& step : steps) {
    // A fresh set for each step: two different steps may name the same dependency, but one step
    // may not name it twice.
    std::unordered_set<std::string_view> seen;
    for (const std::string& dep : step.depends_on()) {
      // Tested before existence, because the step's own id always exists and would otherwise pass.
      if (dep == step.step_id()) {
        return invalid("QUOR_MISSION_SELF_DEPENDENCY",
                       "step " + in_quotes(step.step_id()) + " depends on itself");
      }
      if (!ids.contains(dep)) {
        return invalid("QUOR_MISSION_MISSING_DEPENDENCY", "step " + in_quotes(step.step_id()) +
                                                              " depends on " + in_quotes(dep) +
                                                              " which does not exist");
      }
      if (!seen.insert(dep).second) {
        return invalid(
            "QUOR_MISSION_DUPLICATE_DEPENDENCY",
            "step " + in_quotes(step.step_id()) + " has duplicate dependency " + in_quotes(dep));
      }
    }
  }
  return std::nullopt;
}

// Kahn's algorithm: a cycle leaves steps that never reach in-degree 0.
bool has_cycle(const MissionPlan& steps) {
  // in_degree counts depends_on entries, so duplicate dependencies would inflate it;
  // check_dependencies has already rejected them.
  StepGraph graph = build_step_graph(steps);
  std::deque<std::string> queue = collect_ready_steps(graph.in_degree);
  std::size_t processed = 0;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    ++processed;
    const auto it = graph.dependents.find(id);
    // Steps that nothing depends on have no dependents entry.
    if (it == graph.dependents.end()) continue;
    for (const std::string& dependent : it->second) {
      // Every dependent is a validated step id, so operator[] finds an existing entry here.
      std::size_t& degree = graph.in_degree[dependent];
      if (degree > 0 && --degree == 0) queue.push_back(dependent);
    }
  }
  // For example, with a depending on b and b on a, both in-degrees are 1, the queue starts empty,
  // and 0 processed is not 2, so a cycle is reported.
  return processed != steps.size();
}

std::optional<v1::Error> check_failure_policies(const MissionPlan& steps) {
  for (const v1::MissionStep& step : steps) {
    const std::int32_t policy = step.on_failure();
    // Retry needs a positive max_retries; values 0 to 4 otherwise pass, and anything outside, such
    // as -1 or 5, is rejected.
    if (policy == kOnFailureRetry) {
      if (step.max_retries() <= 0) {
        return invalid("QUOR_MISSION_RETRY_WITHOUT_MAX_RETRIES",
                       "step " + in_quotes(step.step_id()) +
                           " has on_failure STEP_FAILURE_POLICY_RETRY but max_retries is " +
                           std::to_string(step.max_retries()) + "; must be > 0");
      }
    } else if (policy < kOnFailureUnspecified || policy > kOnFailureContinue) {
      return invalid("QUOR_MISSION_INVALID_FAILURE_POLICY",
                     "step " + in_quotes(step.step_id()) + " has unknown on_failure policy value " +
                         std::to_string(policy) +
                         "; valid values: 0 (Unspecified, defaults to Continue), 1 (AbortMission), "
                         "2 (Skip), 3 (Retry), 4 (Continue)");
    }
  }
  return std::nullopt;
}

}  // namespace

StepGraph build_step_graph(const MissionPlan& steps) {
  StepGraph graph;
  graph.in_degree.reserve(steps.size());
  graph.dependents.reserve(steps.size());
  graph.index.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const v1::MissionStep& step = steps[i];
    // The in-degree is the raw count of depends_on entries.
    graph.in_degree.insert_or_assign(step.step_id(),
                                     static_cast<std::size_t>(step.depends_on_size()));
    graph.index.insert_or_assign(step.step_id(), i);
    // Keyed by the dependency, so only steps that something depends on get an entry; dependents
    // are appended in plan order.
    for (const std::string& dep : step.depends_on())
      graph.dependents[dep].push_back(step.step_id());
  }
  return graph;
}

std::deque<std::string> collect_ready_steps(
    const std::unordered_map<std::string, std::size_t>& in_degree) {
  std::deque<std::string> ready;
  // Follows the unordered_map's iteration order, not plan order.
  for (const auto& [id, degree] : in_degree) {
    if (degree == 0) ready.push_back(id);
  }
  return ready;
}

std::optional<v1::Error> validate_mission_steps(const MissionPlan& steps, std::uint64_t max_steps) {
  if (steps.empty()) {
    return invalid("QUOR_MISSION_EMPTY_STEPS", "mission must contain at least one step");
  }
  for (const v1::MissionStep& step : steps) {
    // Trimmed first, so a name made only of whitespace counts as blank.
    if (trim_unicode(step.function_name()).empty()) {
      return invalid("QUOR_MISSION_EMPTY_FUNCTION_NAME",
                     "step " + in_quotes(step.step_id()) + " has an empty function_name");
    }
  }
  // Checked after the name loop, so a too-large plan that also has a blank name reports the blank
  // name.
  if (steps.size() > max_steps) {
    return invalid("QUOR_MISSION_TOO_MANY_STEPS", "mission has " + std::to_string(steps.size()) +
                                                      " steps, exceeding the maximum of " +
                                                      std::to_string(max_steps));
  }
  if (auto error = check_step_ids(steps)) return error;
  if (auto error = check_dependencies(steps)) return error;
  // A plan with no dependencies at all cannot have a cycle, so the graph is not built for it.
  const bool any_dependency = std::any_of(
      steps.begin(), steps.end(), [](const v1::MissionStep& s) { return s.depends_on_size() > 0; });
  if (any_dependency && has_cycle(steps)) {
    return invalid("QUOR_MISSION_CYCLE_DETECTED", "mission step dependency graph contains a cycle");
  }
  return check_failure_policies(steps);
}

}  // namespace quor::runtime::mission
