#pragma once
// Missions for the in-process tests: plan builders, missions put straight into the registry, and
// a scripted invocation that stands in for Invoke so the orchestrator's decisions can be seen.

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quor/v1/invoke.pb.h"
#include "quor/v1/mission.pb.h"
#include "services/mission/mission_create.h"
#include "services/mission/mission_dispatch.h"
#include "services/mission/mission_state.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::testing {

struct StepSpec {
  std::string id;
  std::vector<std::string> deps{};
  std::string function = "fn";
  std::int32_t on_failure = 0;
  std::int32_t max_retries = 0;
  std::string node{};
};

inline v1::MissionStep mission_step(const StepSpec& spec) {
  v1::MissionStep step;
  step.set_step_id(spec.id);
  step.set_step_name("name-" + spec.id);
  step.set_function_name(spec.function);
  for (const auto& dep : spec.deps) step.add_depends_on(dep);
  step.set_on_failure(spec.on_failure);
  step.set_max_retries(spec.max_retries);
  step.set_target_node_id(spec.node);
  return step;
}

inline v1::CreateMissionRequest create_request(const std::string& tenant, const std::string& id,
                                               const std::vector<StepSpec>& steps) {
  v1::CreateMissionRequest request = with_envelope(v1::CreateMissionRequest{}, tenant);
  request.set_mission_id(id);
  for (const auto& spec : steps) *request.add_steps() = mission_step(spec);
  return request;
}

// What the scripted invocation answers for one function: the invocation state and, when it
// failed, the error code and message.
struct ScriptedRun {
  std::int32_t state = 5;
  std::string code{};
  std::string message{};
  std::string node = "node-a";
};

// Stands in for Invoke: answers per function name from `runs` (completed on node-a by default),
// records the order of the calls and runs `during` (when set) inside each call.
class ScriptedInvoke {
 public:
  std::map<std::string, std::vector<ScriptedRun>> runs;
  std::function<void(const v1::InvokeRequest&)> during;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  runtime::StepInvoke bind() {
    return [this](const runtime::RuntimeContext&, v1::InvokeRequest request,
                  runtime::OperationContext&) { return respond(std::move(request)); };
  }

 private:
  asio::awaitable<runtime::Outcome<v1::InvokeResponse>> respond(v1::InvokeRequest request) {
    ScriptedRun run;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(request.function_name());
      auto& queue = runs[request.function_name()];
      if (!queue.empty()) {
        run = queue.front();
        if (queue.size() > 1) queue.erase(queue.begin());
      }
    }
    if (during) during(request);
    v1::InvokeResponse reply;
    reply.set_state(run.state);
    reply.set_selected_node_id(run.node);
    if (!run.code.empty()) {
      reply.mutable_error()->set_code(run.code);
      reply.mutable_error()->set_message(run.message);
    }
    co_return reply;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

inline runtime::Mission stored_mission(runtime::RuntimeState& st, const std::string& id) {
  return st.mission->missions.get(id).value_or(runtime::Mission{});
}

inline std::vector<std::int32_t> timeline_kinds(const runtime::Mission& mission) {
  std::vector<std::int32_t> kinds;
  for (const auto& entry : mission.timeline) kinds.push_back(entry.kind);
  return kinds;
}

}  // namespace quor::testing
