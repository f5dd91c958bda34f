/*
 * Runs one dispatch of a mission as a single coroutine. start seeds a ready queue with the steps
 * whose dependencies are already met, spawn_ready gives each of them a step task, and their ends
 * come back through a StepInbox that run drains one at a time. Each result is judged and written
 * into the step record, the timeline and the admission records under the mission's write guard.
 * The step's failure policy then releases its dependents, retries it after a back-off, skips it,
 * or aborts the dispatch. The graph's in-degrees, the ready queue and the running map belong to
 * the orchestrator alone, while the abort flag is shared with every step task. The loop ends when
 * nothing is running, the deadline passes or an abort policy fires; finish then sets the end state
 * and closes the inbox.
 */
#include "services/mission/mission_orchestrator.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "quor/console_logger.h"
#include "quor/v1/mission.pb.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/sync/notifier.h"
#include "services/common/background_spawn.h"
#include "services/mission/mission_dispatch.h"
#include "services/mission/mission_events.h"
#include "services/mission/mission_step.h"
#include "services/mission/mission_validation.h"

namespace quor::runtime::mission {

namespace {

// How a step run ended, as its admission record files it.
enum OutcomeClass : std::uint8_t {
  // These values are stored as-is in each admission record's outcome_class.
  kSucceeded = 0,
  kPolicyDenied = 1,
  kNoNodeAvailable = 2,
  kFailed = 5,
  kCancelled = 6,
};

// A step task's end: its result, or the text of the fault that ended it.
struct StepDone {
  // This is the key into running_, which maps back to the step id. Ids start at 1 because
  // next_task_id_ is incremented before use.
  std::uint64_t task_id = 0;
  // Empty exactly when the step task threw; fault then holds the exception's text.
  std::optional<StepResult> result;
  std::string fault;
};

// Where step tasks leave their ends for the orchestrator. Once the orchestrator is gone the inbox
// is closed and later ends are dropped; the invocations behind them still ran to their end.
class StepInbox {
 public:
  // A closed inbox drops the end while still under the lock. Waiters are notified only after the
  // lock is released.
  void push(StepDone done) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(done));
    }
    arrived_.notify_all();
  }

  // The generation is read before the queue is checked, and the wait is on that generation. A push
  // that lands between the check and the wait is therefore not slept through.
  asio::awaitable<StepDone> next() {
    while (true) {
      const auto seen = arrived_.generation();
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          StepDone done = std::move(items_.front());
          items_.pop_front();
          co_return done;
        }
      }
      co_await arrived_.wait(seen);
    }
  }

  // Queued ends are cleared as well as new ones refused, so nothing already waiting is delivered
  // after close.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<StepDone> items_;
  bool closed_ = false;
  sync::Notifier arrived_;
};

// Records when a step became ready and the function state version it was readied against.
// on_result compares these with the run's own start to fill the admission record.
struct ReadyTimes {
  std::uint64_t state_version = 0;
  std::int64_t ready_at_unix_ms = 0;
};

// outcome_class defaults to kFailed, so any path that does not set it counts as a failure.
struct RunVerdict {
  std::uint8_t outcome_class = kFailed;
  std::string error;
  std::string node_id;
};

// An invoke reply in state 5 is a success. Any other reply fails, with QUOR_POLICY_DENIED and
// QUOR_NO_NODE_AVAILABLE singled out. Its text is the reply error's message, or, when the reply
// has no error, for example "invoke state 3". A Status outcome is kCancelled for CANCELLED and
// kFailed otherwise.
RunVerdict judge(const StepResult& result) {
  RunVerdict verdict;
  if (const auto* reply = std::get_if<v1::InvokeResponse>(&result.outcome)) {
    verdict.node_id = reply->selected_node_id();
    if (reply->state() == 5) {
      verdict.outcome_class = kSucceeded;
      return verdict;
    }
    if (reply->has_error()) {
      const std::string& code = reply->error().code();
      if (code == "QUOR_POLICY_DENIED") verdict.outcome_class = kPolicyDenied;
      if (code == "QUOR_NO_NODE_AVAILABLE") verdict.outcome_class = kNoNodeAvailable;
      verdict.error = reply->error().message();
    } else {
      verdict.error = "invoke state " + std::to_string(reply->state());
    }
    return verdict;
  }
  const Status& status = std::get<Status>(result.outcome);
  verdict.outcome_class = status.code == StatusCode::CANCELLED ? kCancelled : kFailed;
  verdict.error = status.message;
  return verdict;
}

// The dispatch's private working state.
class Orchestrator {
 public:
  // A max_parallel of 0 is raised to 1, so the semaphore admits at least one holder. The step
  // graph is built from the plan once, and its in-degrees are then used up as steps finish.
  Orchestrator(RuntimeContext ctx, MissionDispatch dispatch, StepTargets targets)
      : ctx_(std::move(ctx)),
        d_(std::move(dispatch)),
        targets_(std::move(targets)),
        graph_(build_step_graph(*d_.steps)),
        semaphore_(
            std::make_shared<sync::AsyncSemaphore>(std::max<std::uint32_t>(d_.max_parallel, 1))),
        inbox_(std::make_shared<StepInbox>()),
        base_delay_ms_(ctx_.state->config.step_retry_base_delay_ms),
        max_delay_ms_(ctx_.state->config.step_retry_max_delay_ms) {}

  // Each turn stops on the deadline, starts everything ready, stops when nothing runs, and
  // otherwise awaits one end. executor_ is captured before spawn_ready first uses it; start only
  // queues steps and spawns nothing.
  asio::awaitable<void> run() {
    start();
    executor_ = co_await asio::this_coro::executor;
    while (true) {
      if (deadline_hit()) {
        deadline_abort();
        break;
      }
      spawn_ready();
      // With nothing running and the ready queue drained, no further end can arrive.
      if (running_.empty()) break;
      StepDone done = co_await inbox_->next();
      const auto task = running_.find(done.task_id);
      // An end whose task id is not in running_ is still handled, under the step id "<unknown>".
      std::string step_id = task == running_.end() ? std::string("<unknown>") : task->second;
      if (task != running_.end()) running_.erase(task);
      if (!done.result) {
        on_fault(step_id, done.fault);
        continue;
      }
      // on_result returns false only for the AbortMission policy, which leaves the loop without
      // waiting for steps still running.
      if (!co_await on_result(*done.result)) break;
    }
    finish();
  }

 private:
  // Mission access: fn(Mission&) under the write guard; false when the mission is gone.
  template <typename Fn>
  bool change(Fn&& fn) {
    // with_entry passes null for a missing mission. fn then does not run, and change reports
    // false.
    return ctx_.state->mission->missions.with_entry(d_.mission_id, [&](Mission* mission) {
      if (mission == nullptr) return false;
      fn(*mission);
      return true;
    });
  }

  // The plan index is trusted only if the record at that position carries the same id. Otherwise a
  // linear search finds records that are not in plan order.
  MissionStepRecord* record_of(Mission& mission, const std::string& step_id) {
    const auto at = graph_.index.find(step_id);
    if (at != graph_.index.end() && at->second < mission.step_records.size() &&
        mission.step_records[at->second].step_id == step_id) {
      return &mission.step_records[at->second];
    }
    for (MissionStepRecord& record : mission.step_records) {
      if (record.step_id == step_id) return &record;
    }
    return nullptr;
  }

  const v1::MissionStep* plan_step(const std::string& step_id) const {
    const auto at = graph_.index.find(step_id);
    return at == graph_.index.end() ? nullptr : &(*d_.steps)[at->second];
  }

  bool deadline_hit() const {
    // A deadline below 1 means the dispatch has none.
    return d_.deadline_unix_ms >= 1 && ctx_.clock->now_unix_ms() >= d_.deadline_unix_ms;
  }

  void make_ready(const std::string& step_id, ReadyTimes times) {
    // insert_or_assign lets a retried step replace its earlier ready time and version.
    ready_times_.insert_or_assign(step_id, times);
    ready_.push_back(step_id);
  }

  void make_ready_now(const std::string& step_id) {
    const v1::MissionStep* step = plan_step(step_id);
    // A step missing from the plan is readied with version 0.
    const std::uint64_t version =
        step ? lookup_function_state_version(*ctx_.state, d_.tenant_id, step->function_name()) : 0;
    make_ready(step_id, {version, ctx_.clock->now_unix_ms()});
  }

  // Recorded states are copied out under the read guard first, and the graph is then changed on
  // that copy. Completed and skipped steps count as finished and lower their dependents'
  // in-degrees. Failed and cancelled steps are held back as well, but their dependents stay
  // waiting, and a failure seen here already makes the end Partial at best.
  void start() {
    std::unordered_map<std::string, std::int32_t> recorded;
    ctx_.state->mission->missions.with_entry_read(d_.mission_id, [&](const Mission* mission) {
      if (mission == nullptr) return;
      for (const MissionStepRecord& r : mission->step_records) recorded.emplace(r.step_id, r.state);
    });
    // Steps this dispatch does not run: done, failed before, or cancelled.
    std::unordered_set<std::string> held;
    for (const v1::MissionStep& step : *d_.steps) {
      const auto at = recorded.find(step.step_id());
      // A step without a record is taken as state 0.
      const std::int32_t state = at == recorded.end() ? 0 : at->second;
      if (state == kStepCompleted || state == kStepSkipped) {
        lower_dependents(step.step_id());
        held.insert(step.step_id());
      } else if (state == kStepFailed) {
        failures_seen_ = true;
        held.insert(step.step_id());
      } else if (state == kStepCancelled) {
        held.insert(step.step_id());
      }
    }
    const std::int64_t now = ctx_.clock->now_unix_ms();
    // Every step that is not held and has in-degree 0, or no in-degree entry, is queued. This
    // includes dependents whose dependencies all finished in an earlier dispatch. The ready time
    // and version come from the dispatch's StepTarget when one exists, else from now with version
    // 0.
    for (const v1::MissionStep& step : *d_.steps) {
      if (held.contains(step.step_id())) continue;
      const auto degree = graph_.in_degree.find(step.step_id());
      if (degree != graph_.in_degree.end() && degree->second != 0) continue;
      const auto target = targets_.find(step.step_id());
      make_ready(step.step_id(), target == targets_.end()
                                     ? ReadyTimes{0, now}
                                     : ReadyTimes{target->second.state_version,
                                                  target->second.selected_at_unix_ms});
    }
    const std::int64_t started = ctx_.clock->now_unix_ms();
    change([&](Mission& mission) {
      // A mission that is already terminal keeps its state, yet the timeline entry is still added
      // and the event still carries Running.
      if (!mission_terminal(mission.state)) mission.state = kMissionRunning;
      append_timeline_entry(mission,
                            {"", "", "mission execution started", started, kEventExecutionStarted});
    });
    publish_mission_event(ctx_, {.mission_id = d_.mission_id,
                                 .message = "mission execution started",
                                 .event_type = kEventExecutionStarted,
                                 .mission_state = kMissionRunning});
  }

  // A finished step releases one dependency of each dependent; returns those now free.
  std::vector<std::string> lower_dependents(const std::string& step_id) {
    // For example, a dependent at in-degree 2 drops to 1 and is not freed; at 1 it drops to 0 and
    // is returned.
    std::vector<std::string> freed;
    const auto it = graph_.dependents.find(step_id);
    if (it == graph_.dependents.end()) return freed;
    for (const std::string& dependent : it->second) {
      std::size_t& degree = graph_.in_degree[dependent];
      if (degree <= 1) freed.push_back(dependent);
      if (degree > 0) --degree;
    }
    return freed;
  }

  void release_dependents(const std::string& step_id) {
    for (const std::string& dependent : lower_dependents(step_id)) make_ready_now(dependent);
  }

  // No count is checked here. Every queued step gets a task, and the shared semaphore is handed to
  // each.
  void spawn_ready() {
    while (!ready_.empty()) {
      std::string step_id = std::move(ready_.front());
      ready_.pop_front();
      // Once the abort flag is set, nothing more is started and the rest of the queue is dropped.
      if (d_.abort_flag->load()) {
        ready_.clear();
        return;
      }
      const auto at = graph_.index.find(step_id);
      // A step id that is not in the plan is dropped without a task.
      if (at == graph_.index.end()) continue;
      const std::uint64_t task_id = ++next_task_id_;
      running_.emplace(task_id, step_id);
      StepTaskArgs args{ctx_,       d_.mission_id, d_.tenant_id, d_.steps,
                        at->second, semaphore_,    d_.abort_flag};
      // The completion handler touches only the inbox. Its own shared_ptr copy keeps the inbox
      // alive even after the orchestrator has ended.
      asio::co_spawn(executor_, mission_step_task(std::move(args)),
                     [inbox = inbox_, task_id](std::exception_ptr fault, StepResult result) {
                       StepDone done;
                       done.task_id = task_id;
                       if (fault) {
                         done.fault = fault_text(fault);
                       } else {
                         done.result = std::move(result);
                       }
                       inbox->push(std::move(done));
                     });
    }
  }

  static std::string fault_text(const std::exception_ptr& fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown fault";
    }
  }

  // A step task that threw is recorded as a failed step, and failures_seen_ makes the end Partial
  // or Aborted. Its dependents are not released, and no failure policy applies.
  void on_fault(const std::string& step_id, const std::string& fault) {
    QUOR_LOG_ERROR(kDispatchLogTarget, "mission step task panicked: " + fault,
                   {{"step_id", step_id}});
    failures_seen_ = true;
    const std::int64_t now = ctx_.clock->now_unix_ms();
    change([&](Mission& mission) {
      if (MissionStepRecord* record = record_of(mission, step_id)) {
        record->state = kStepFailed;
        record->error = "task panic: " + fault;
        record->finished_at_unix_ms = now;
      }
      append_timeline_entry(mission,
                            {step_id, "", "step \"" + step_id + "\" task panicked: " + fault, now,
                             kEventStepPanicked});
    });
  }

  // False when the dispatch must end at once (the AbortMission policy). `result` must outlive
  // the call.
  asio::awaitable<bool> on_result(const StepResult& result) {
    // The admission record is built first and appended even when the mission is already terminal.
    // Only the step record, the timeline entry and the follow-up depend on the mission still being
    // live.
    RunVerdict verdict = judge(result);
    const bool failed = verdict.outcome_class != kSucceeded;
    // A step with no ready entry gets zeroed times. For example, a step readied at 1000 with
    // version 7 that started at 1250 with version 8 waited 250 ms, and its state_version_changed
    // is true.
    const auto times_at = ready_times_.find(result.step_id);
    const ReadyTimes times = times_at == ready_times_.end() ? ReadyTimes{} : times_at->second;
    AdmissionRecord admission{result.step_id,
                              times.ready_at_unix_ms,
                              result.started_at_unix_ms,
                              result.finished_at_unix_ms,
                              result.execution_micros,
                              times.state_version,
                              result.state_version_at_start,
                              result.started_at_unix_ms - times.ready_at_unix_ms,
                              result.state_version_at_start != times.state_version,
                              false,
                              verdict.outcome_class};
    // readmission_suspect: the step was refused by policy or for lack of a node while its
    // function's state version moved between readiness and start.
    admission.readmission_suspect =
        (verdict.outcome_class == kPolicyDenied || verdict.outcome_class == kNoNodeAvailable) &&
        admission.state_version_changed;
    bool live = false;
    change([&](Mission& mission) {
      if (!mission_terminal(mission.state)) {
        live = true;
        if (MissionStepRecord* record = record_of(mission, result.step_id)) {
          record->state = failed ? kStepFailed : kStepCompleted;
          record->started_at_unix_ms = result.started_at_unix_ms;
          record->finished_at_unix_ms = result.finished_at_unix_ms;
          record->duration_ms = result.finished_at_unix_ms - result.started_at_unix_ms;
          record->node_id = verdict.node_id;
          record->error = verdict.error;
        }
        append_timeline_entry(
            mission, {result.step_id, verdict.node_id,
                      failed ? "step failed: " + verdict.error : std::string("step completed"),
                      result.finished_at_unix_ms, failed ? kEventStepFailed : kEventStepCompleted});
      }
      append_bounded(mission.admission_records, std::move(admission),
                     mission.max_admission_records);
    });
    // On a terminal mission the result feeds only the admission records; no dependents or policy
    // follow.
    if (!live) co_return true;
    if (!failed) {
      release_dependents(result.step_id);
      co_return true;
    }
    const v1::MissionStep* step = plan_step(result.step_id);
    // A step missing from the plan falls back to continue.
    const std::int32_t policy = step ? step->on_failure() : kOnFailureContinue;
    switch (policy) {
      // Setting the flag stops spawn_ready from starting anything more. Pending records become
      // cancelled, and returning false ends the loop at once.
      case kOnFailureAbortMission:
        failures_seen_ = true;
        d_.abort_flag->store(true);
        change([](Mission& mission) {
          for (MissionStepRecord& record : mission.step_records) {
            if (record.state == kStepPending) record.state = kStepCancelled;
          }
        });
        co_return false;
      case kOnFailureSkip:
        skip_by_policy(result.step_id, verdict.error);
        co_return true;
      // While the back-off runs, run is suspended here and takes no other ends; they wait in the
      // inbox.
      case kOnFailureRetry:
        co_await auto_retry(*step, verdict.error);
        co_return true;
      // Continue: the failure counts toward Partial, but the dependents are still released.
      default:
        failures_seen_ = true;
        release_dependents(result.step_id);
        co_return true;
    }
  }

  // The failed step is marked skipped, which telemetry counts as done, and its dependents are
  // freed as if it had succeeded. failures_seen_ is not set, so a mission whose only failures were
  // skipped ends Completed.
  void skip_by_policy(const std::string& step_id, const std::string& error) {
    const std::int64_t now = ctx_.clock->now_unix_ms();
    change([&](Mission& mission) {
      if (MissionStepRecord* record = record_of(mission, step_id)) record->state = kStepSkipped;
      append_timeline_entry(mission, {step_id, "", "step skipped (on_failure policy): " + error,
                                      now, kEventStepSkipped});
    });
    publish_mission_event(ctx_, {.mission_id = d_.mission_id,
                                 .step_id = step_id,
                                 .message = "step skipped (on_failure policy)",
                                 .event_type = kEventStepSkipped,
                                 .mission_state = kMissionRunning,
                                 .step_state = kStepSkipped});
    release_dependents(step_id);
  }

  // attempts is read from the step record. Once it reaches max_retries, the step is handled as
  // continue. Otherwise the back-off is awaited, attempts is raised, the step is set pending and
  // it is queued again. For example, with max_retries 3 and attempts 0, "auto-retry attempt 1/3"
  // follows after retry_delay_ms(step, 0, ...).
  asio::awaitable<void> auto_retry(const v1::MissionStep& step, const std::string& error) {
    const std::string& step_id = step.step_id();
    const std::int32_t attempts =
        ctx_.state->mission->missions.with_entry_read(d_.mission_id, [&](const Mission* mission) {
          if (mission == nullptr) return 0;
          for (const MissionStepRecord& record : mission->step_records) {
            if (record.step_id == step_id) return record.attempts;
          }
          return 0;
        });
    const std::int32_t max_retries = step.max_retries();
    if (attempts >= max_retries) {
      failures_seen_ = true;
      const std::int64_t now = ctx_.clock->now_unix_ms();
      change([&](Mission& mission) {
        append_timeline_entry(mission,
                              {step_id, "",
                               "retries exhausted (" + std::to_string(attempts) + "/" +
                                   std::to_string(max_retries) + "), proceeding as continue",
                               now, kEventStepRetriesExhausted});
      });
      release_dependents(step_id);
      co_return;
    }
    const std::int32_t next = attempts + 1;
    const std::int64_t delay = retry_delay_ms(step_id, attempts, base_delay_ms_, max_delay_ms_);
    asio::steady_timer timer(executor_, std::chrono::milliseconds(delay));
    co_await timer.async_wait(asio::use_awaitable);
    const std::int64_t now = ctx_.clock->now_unix_ms();
    const std::string tally = std::to_string(next) + "/" + std::to_string(max_retries);
    change([&](Mission& mission) {
      // A mission that became terminal during the wait keeps its records unchanged.
      if (mission_terminal(mission.state)) return;
      if (MissionStepRecord* record = record_of(mission, step_id)) {
        record->attempts += 1;
        record->state = kStepPending;
      }
      append_timeline_entry(mission, {step_id, "",
                                      "auto-retry attempt " + tally + " (backoff " +
                                          std::to_string(delay) + "ms): " + error,
                                      now, kEventStepAutoRetry});
    });
    publish_mission_event(ctx_, {.mission_id = d_.mission_id,
                                 .step_id = step_id,
                                 .message = "auto-retry attempt " + tally,
                                 .event_type = kEventStepAutoRetry,
                                 .mission_state = kMissionRunning,
                                 .step_state = kStepPending});
    make_ready_now(step_id);
  }

  // Only pending records are cancelled and the timeline entry added here. finish sets the end
  // state, seeing the deadline again.
  void deadline_abort() {
    d_.abort_flag->store(true);
    QUOR_LOG_WARN(kDispatchLogTarget, "mission deadline exceeded, aborting dispatch",
                  {{"mission_id", d_.mission_id}});
    const std::int64_t now = ctx_.clock->now_unix_ms();
    change([&](Mission& mission) {
      append_timeline_entry(mission, {"", "", "deadline exceeded (QUOR_MISSION_DEADLINE_EXCEEDED)",
                                      now, kEventAborted});
      for (MissionStepRecord& record : mission.step_records) {
        if (record.state == kStepPending) record.state = kStepCancelled;
      }
    });
  }

  void finish() {
    std::int32_t outcome = kMissionCompleted;
    std::string_view message = "mission completed";
    // Aborted outranks Partial, and a set abort flag counts no matter which code set it.
    if (deadline_hit() || d_.abort_flag->load()) {
      outcome = kMissionAborted;
      message = "mission aborted";
    } else if (failures_seen_) {
      outcome = kMissionPartial;
      message = "mission partially completed";
    }
    const std::int64_t now = ctx_.clock->now_unix_ms();
    change([&](Mission& mission) {
      // A mission made terminal elsewhere keeps that state, though the finish event is still
      // published with this outcome.
      if (mission_terminal(mission.state)) return;
      mission.state = outcome;
      mission.finished_at_unix_ms = now;
      append_timeline_entry(mission, {"", "", std::string(message), now, kEventFinished});
    });
    publish_mission_event(ctx_, {.mission_id = d_.mission_id,
                                 .message = message,
                                 .event_type = kEventFinished,
                                 .mission_state = outcome});
    // Steps still running finish their invocations; their ends are no longer wanted.
    inbox_->close();
  }

  RuntimeContext ctx_;
  MissionDispatch d_;
  StepTargets targets_;
  StepGraph graph_;
  std::shared_ptr<sync::AsyncSemaphore> semaphore_;
  std::shared_ptr<StepInbox> inbox_;
  std::int64_t base_delay_ms_;
  std::int64_t max_delay_ms_;
  asio::any_io_executor executor_;
  // Step ids waiting for a task, in the order they became ready.
  std::deque<std::string> ready_;
  std::unordered_map<std::string, ReadyTimes> ready_times_;
  // Maps the task id to the step id for each task started and not yet reported.
  std::unordered_map<std::uint64_t, std::string> running_;
  std::uint64_t next_task_id_ = 0;
  // Turns a normal end into Partial.
  bool failures_seen_ = false;
};

}  // namespace

// For example, with base 100, max 5000 and attempts 2, the back-off is 400 and the jitter is h %
// 50, giving 400 to 449 ms. Because the jitter is added after the cap, the result can exceed
// max_delay_ms by up to spread - 1.
std::int64_t retry_delay_ms(std::string_view step_id, std::int32_t attempts,
                            std::int64_t base_delay_ms, std::int64_t max_delay_ms) {
  // These are the 64-bit FNV-1a offset basis and prime.
  constexpr std::uint64_t kOffset = 14695981039346656037ULL;
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  const std::int32_t exponent = std::clamp<std::int32_t>(attempts, 0, 30);
  std::int64_t backoff = base_delay_ms;
  for (std::int32_t i = 0; i < exponent; ++i) {
    // Doubling saturates at the int64 maximum instead of overflowing.
    if (backoff > std::numeric_limits<std::int64_t>::max() / 2) {
      backoff = std::numeric_limits<std::int64_t>::max();
      break;
    }
    backoff *= 2;
  }
  backoff = std::min(backoff, max_delay_ms);
  // A negative base or maximum yields a back-off of 0.
  if (backoff < 0) backoff = 0;
  std::uint64_t h = kOffset;
  for (const unsigned char byte : step_id) h = (h ^ byte) * kPrime;
  // The attempt is hashed as attempts + 1, the number of the retry being waited for.
  const std::uint64_t next = static_cast<std::uint64_t>(static_cast<std::int64_t>(attempts) + 1);
  h = (h ^ next) * kPrime;
  const std::uint64_t spread =
      static_cast<std::uint64_t>(std::max<std::int64_t>(base_delay_ms / 2, 1));
  return backoff + static_cast<std::int64_t>(h % spread);
}

asio::awaitable<void> mission_orchestrator_task(RuntimeContext ctx, MissionDispatch dispatch,
                                                StepTargets targets) {
  // The orchestrator lives in this coroutine frame for the whole dispatch.
  Orchestrator orchestrator(std::move(ctx), std::move(dispatch), std::move(targets));
  co_await orchestrator.run();
}

void start_mission_dispatch(const RuntimeContext& ctx, MissionDispatch dispatch,
                            StepTargets targets, std::string_view message) {
  // The dispatched event is published before the task is spawned, so it comes ahead of the
  // orchestrator's "execution started" event.
  publish_mission_event(ctx, {.mission_id = dispatch.mission_id,
                              .message = message,
                              .event_type = kEventDispatched,
                              .mission_state = kMissionDispatching});
  spawn_background(ctx, mission_orchestrator_task(ctx, std::move(dispatch), std::move(targets)));
}

}  // namespace quor::runtime::mission
