/*
 * Streams one mission's events to a watcher until the mission reaches a terminal state, the call
 * ends or the write fails. handle_watch_mission subscribes to the registry's broadcast, checks the
 * tenant and the mission, and returns at once for a mission that is already terminal. Otherwise it
 * loops, racing poll against the call's end and writing each event to the sink. poll skips other
 * missions' events and recovers from lag by re-reading the mission's state. After it delivers or
 * synthesizes a terminal event it marks the stream finished, so the next poll returns nothing and
 * the watch ends OK.
 */
#include "services/mission/mission_watch.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "quor/console_logger.h"
#include "runtime/ids.h"
#include "services/common/request.h"
#include "services/common/watch.h"
#include "services/mission/mission_events.h"
#include "services/mission/mission_lookup.h"
#include "state/runtime_state.h"

namespace quor::runtime::mission {

namespace {

struct WatchStream {
  std::string mission_id;
  // Set once a terminal event is delivered or synthesized.
  bool finished = false;
  RuntimeContext ctx;
  sync::Broadcast<v1::WatchMissionResponse>::Receiver receiver;
};

// Kind is always Finished, with a fresh event id and the current time; state 0 is used when the
// mission no longer exists.
v1::WatchMissionResponse made_up_final(const WatchStream& stream, std::string message,
                                       std::int32_t state) {
  v1::WatchMissionResponse event;
  event.set_event_id(new_prefixed_id("mission_evt"));
  event.set_mission_id(stream.mission_id);
  event.set_kind(kEventFinished);
  event.set_mission_state(state);
  event.set_message(std::move(message));
  event.set_timestamp_unix_ms(stream.ctx.clock->now_unix_ms());
  return event;
}

// The next event to deliver; nothing once the stream is over.
asio::awaitable<std::optional<v1::WatchMissionResponse>> poll(WatchStream& stream) {
  if (stream.finished) co_return std::nullopt;
  while (true) {
    auto next = co_await stream.receiver.recv();
    // A closed channel ends the stream without any final event.
    if (std::holds_alternative<sync::Closed>(next)) co_return std::nullopt;
    if (std::holds_alternative<sync::Lagged>(next)) {
      QUOR_LOG_WARN(kControlLogTarget, "watch_mission: subscriber lagged, checking current state",
                    {{"mission_id", stream.mission_id}});
      // The tenant was checked at opening.
      const std::optional<std::int32_t> state = stream.ctx.state->mission->missions.with_entry_read(
          stream.mission_id, [](const Mission* mission) -> std::optional<std::int32_t> {
            if (mission == nullptr) return std::nullopt;
            return mission->state;
          });
      if (!state) {
        QUOR_LOG_WARN(kControlLogTarget, "watch_mission: mission swept during lag, closing stream",
                      {{"mission_id", stream.mission_id}});
        stream.finished = true;
        co_return made_up_final(stream, "mission no longer exists (swept after retention window)",
                                0);
      }
      if (mission_terminal(*state)) {
        stream.finished = true;
        co_return made_up_final(stream, "synthesized after lag recovery", *state);
      }
      // The mission is still live: the missed events are dropped and receiving resumes.
      continue;
    }
    v1::WatchMissionResponse& event = std::get<v1::WatchMissionResponse>(next);
    // The broadcast carries every mission's events, so other missions' events are skipped here.
    if (event.mission_id() != stream.mission_id) continue;
    if (mission_terminal(event.mission_state())) stream.finished = true;
    co_return std::move(event);
  }
}

}  // namespace

asio::awaitable<Status> handle_watch_mission(const RuntimeContext& ctx,
                                             v1::WatchMissionRequest request,
                                             OperationContext& call,
                                             ServerSink<v1::WatchMissionResponse>& sink) {
  using namespace asio::experimental::awaitable_operators;
  // Subscribed before the state is read, so a terminal event published meanwhile still arrives.
  WatchStream stream{request.mission_id(), false, ctx, ctx.state->mission->events->subscribe()};
  // Checked after subscribing; only the unauthenticated error code maps to UNAUTHENTICATED, and
  // every other tenant error becomes PERMISSION_DENIED.
  TenantResult tenant = require_envelope_tenant(envelope_of(request));
  if (!tenant.ok()) {
    const StatusCode code = tenant.error->code() == kCodeUnauthenticated
                                ? StatusCode::UNAUTHENTICATED
                                : StatusCode::PERMISSION_DENIED;
    co_return Status(code, tenant.error->message());
  }
  auto found =
      with_owned_entry_read(ctx.state->mission->missions, request.mission_id(), tenant.tenant,
                            mission_tenant, [](const Mission& mission) { return mission.state; });
  if (found.absent()) co_return Status(StatusCode::NOT_FOUND, "mission not found");
  if (found.other_tenant()) {
    co_return Status(StatusCode::PERMISSION_DENIED, std::string(kTextTenantScopeMismatch));
  }
  // An already-terminal mission ends the watch with OK and sends no events.
  if (mission_terminal(*found.value)) co_return Status::OK;
  while (true) {
    // The variant holds monostate when the call's done signal wins the race; the pending poll is
    // then cancelled.
    auto next = co_await (poll(stream) || call.done.wait());
    if (std::holds_alternative<std::monostate>(next)) co_return kWatchEnded;
    auto& event = std::get<std::optional<v1::WatchMissionResponse>>(next);
    // An empty result means the stream finished or the channel closed.
    if (!event) co_return Status::OK;
    // A failed write is treated as the watcher having gone away.
    if (!co_await sink.write(std::move(*event))) co_return kWatchEnded;
  }
}

}  // namespace quor::runtime::mission
