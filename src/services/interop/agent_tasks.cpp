// SendA2ATask and StreamA2ATask: an agent's skill run as a task, its input checked against the
// skill's input schema and a completed run's output against its output schema. A task lives only
// as long as its call; its id is an echo for the caller.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/ids.h"
#include "services/capability/tool_lookup.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/execution/interop_execution.h"
#include "services/interop/interop.h"
#include "services/interop/run_results.h"
#include "services/interop/streamed_run.h"
#include "services/interop/tool_schema.h"
#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

// Item kinds of a task stream.
constexpr std::int32_t kEventChunk = 2;
constexpr std::int32_t kEventCompleted = 3;
constexpr std::int32_t kEventFailed = 4;

v1::Error skill_not_found() {
  return error_new("QUOR_A2A_SKILL_NOT_FOUND", "a2a skill not found", false);
}

// A task id supplied by the caller is echoed unchanged; an empty one is replaced with a newly
// generated id.
std::string task_id_of(const v1::SendA2aTaskRequest& request) {
  return request.task_id().empty() ? new_hyphenated_id("task") : request.task_id();
}

// Every refusal goes through here. It keeps what the reply already holds (task id, header, and
// decision id once set) and marks the reply failed.
v1::SendA2aTaskResponse failed_reply(v1::SendA2aTaskResponse reply, v1::Error error) {
  reply.set_state(kFailed);
  *reply.mutable_error() = std::move(error);
  return reply;
}

// What a task stream item says before its payload: kind, state and error.
struct TaskItemHead {
  std::int32_t event_type = kEventChunk;
  std::uint32_t state = 0;
  std::optional<v1::Error> error;
};

// Maps one run item to its stream kind and state. Items that are not final stay chunks with the
// run's own state. A final item counts as completed only when the run reports completed and its
// data passes the output schema. Any error, from the run or from the schema, turns it into failed.
TaskItemHead head_of(execution::NativeStreamItem& event, const std::string& output_schema) {
  TaskItemHead head;
  head.error = std::move(event.error);
  head.state = event.state;
  // A chunk keeps its own state, even with an error.
  if (!event.final) return head;
  head.event_type = kEventFailed;
  // Example: a final item in the completed state whose data fails a nonempty output schema goes
  // out as kind 4, with state failed and the schema error.
  if (event.state == kCompleted) {
    head.event_type = kEventCompleted;
    if (!output_schema.empty()) {
      if (auto bad = schema_failure(event.data, output_schema, "a2a result")) head.error = bad;
    }
  }
  if (head.error) {
    head.state = kFailed;
    head.event_type = kEventFailed;
  }
  return head;
}

v1::StreamA2aTaskResponse task_item(const RuntimeContext& ctx, std::string task_id,
                                    TaskItemHead head, bool terminal) {
  v1::StreamA2aTaskResponse item;
  item.set_task_id(std::move(task_id));
  item.set_task_state(head.event_type);
  item.set_state(static_cast<std::int32_t>(head.state));
  item.set_terminal(terminal);
  item.set_timestamp_unix_ms(ctx.clock->now_unix_ms());
  if (head.error) *item.mutable_error() = std::move(*head.error);
  return item;
}

}  // namespace

asio::awaitable<Outcome<v1::SendA2aTaskResponse>> handle_send_a2a_task(
    const RuntimeContext& ctx, v1::SendA2aTaskRequest request, OperationContext& call) {
  v1::SendA2aTaskResponse reply;
  reply.set_result_content_type(std::string(kJson));
  reply.set_task_id(task_id_of(request));
  std::unique_ptr<v1::Error> refusal;
  // Opening writes the header into the reply. When opening is not ok, the refusal it filled is
  // moved into the failed reply.
  const Opening opening = open_envelope(ctx, envelope_of(request), call, Gate::tenant,
                                        reply.mutable_header(), &refusal);
  if (!opening.ok()) co_return failed_reply(std::move(reply), std::move(*refusal));

  auto match = capability::a2a_skill_descriptor(*ctx.state, request.target_agent_id(),
                                                request.skill_id(), opening.tenant);
  if (!match) co_return failed_reply(std::move(reply), skill_not_found());
  // The decision id is set only once the skill is found, so earlier refusals carry none.
  reply.set_policy_decision_id(new_hyphenated_id("decision"));
  // The input is checked before anything runs; a mismatch fails the task without executing it.
  if (auto bad = schema_failure(request.input(), match->skill.input_schema(), "a2a input")) {
    co_return failed_reply(std::move(reply), std::move(*bad));
  }

  execution::InteropExecutionResult outcome = co_await execution::execute_interop_call(
      ctx, request.target_agent_id(), match->ability_name, "a2a." + match->skill.skill_id(),
      std::move(*request.mutable_input()));
  reply.set_elapsed_ms(outcome.elapsed_ms);
  reply.set_selected_node_id(request.target_agent_id());
  // Output is checked only for a completed run whose skill has an output schema; a run that failed
  // keeps its own output and error.
  if (outcome.state == kCompleted && !match->skill.output_schema().empty()) {
    if (auto bad = schema_failure(outcome.output, match->skill.output_schema(), "a2a result")) {
      co_return failed_reply(std::move(reply), std::move(*bad));
    }
  }
  reply.set_state(static_cast<std::int32_t>(outcome.state));
  reply.set_result(std::move(outcome.output));
  // A run that did not complete always carries an error: its own, or the generic run failure.
  if (outcome.state != kCompleted) {
    *reply.mutable_error() = outcome.error ? std::move(*outcome.error) : error_run_failed();
  }
  co_return reply;
}

asio::awaitable<Status> handle_stream_a2a_task(const RuntimeContext& ctx,
                                               v1::SendA2aTaskRequest request,
                                               OperationContext& call,
                                               ServerSink<v1::StreamA2aTaskResponse>& sink) {
  std::unique_ptr<v1::Error> refusal;
  // A stream has no reply header, so none is passed; every refusal is sent as a stream item rather
  // than as an error status.
  const Opening opening =
      open_envelope(ctx, envelope_of(request), call, Gate::tenant, nullptr, &refusal);
  std::optional<capability::A2aSkillMatch> match;
  std::optional<v1::Error> early;
  if (!opening.ok()) {
    early = std::move(*refusal);
  } else if (match = capability::a2a_skill_descriptor(*ctx.state, request.target_agent_id(),
                                                      request.skill_id(), opening.tenant);
             !match) {
    early = skill_not_found();
  } else {
    early = schema_failure(request.input(), match->skill.input_schema(), "a2a input");
  }
  // A refusal, a missing skill or an input schema mismatch each produce exactly one terminal
  // failed item, and the call still returns OK.
  if (early) {
    // The caller's task id as given: none is made for a task that never started.
    TaskItemHead head{kEventFailed, kFailed, std::move(early)};
    co_await sink.write(task_item(ctx, request.task_id(), std::move(head), true));
    co_return Status::OK;
  }

  // The id is made only once the run is about to start, and every item of the run carries this
  // same id.
  const std::string task_id = task_id_of(request);
  StreamedRun run = co_await StreamedRun::start(ctx, request.target_agent_id(), match->ability_name,
                                                "a2a." + match->skill.skill_id(),
                                                std::move(*request.mutable_input()));
  while (true) {
    std::optional<execution::NativeStreamItem> event = co_await run.next();
    // A run that ends without a final item is reported as cut short, with an empty payload.
    if (!event) {
      // Every stream ends with a terminal item, even when the run did not deliver one.
      TaskItemHead head{kEventFailed, kFailed, error_run_cut_short()};
      v1::StreamA2aTaskResponse item = task_item(ctx, task_id, std::move(head), true);
      item.set_content_type(std::string(kOctets));
      co_await sink.write(std::move(item));
      break;
    }
    // Only the run's final flag makes an item terminal; a schema failure on the final item changes
    // its kind but not whether it is terminal.
    const bool terminal = event->final;
    TaskItemHead head = head_of(*event, match->skill.output_schema());
    v1::StreamA2aTaskResponse item = task_item(ctx, task_id, std::move(head), terminal);
    item.set_payload(std::move(event->data));
    item.set_content_type(std::string(kOctets));
    // A client that has gone ends the call; the run goes on to its end on its own.
    if (!co_await sink.write(std::move(item)) || terminal) break;
  }
  co_return Status::OK;
}

}  // namespace quor::runtime::interop
