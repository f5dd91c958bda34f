/*
 * Runs a member runtime's side of federation. hub_client_task loops over sessions built by
 * hub_session and waits a backoff between them. A session opens a channel on the blocking pool and
 * waits for it to be ready. It then joins with the local inventory, publishes the connection in
 * the shared slot, and races heartbeat_loop against an invocation watch spawned on its own strand.
 * WatchHandle is the one place where the watch's result is recorded and awaited, by the session
 * and again by the client task at process end. The connection slot is cleared before each attempt,
 * after each session and once more at exit.
 */
#include "services/federation/hub_client.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>

#include "quor/console_logger.h"
#include "quor/v1/federation.pb.h"
#include "runtime/sync/broadcast.h"
#include "runtime/sync/notifier.h"
#include "services/capability/capability_state.h"
#include "services/common/blocking.h"
#include "services/federation/federation_state.h"
#include "services/federation/member_inventory.h"
#include "services/federation/member_watch.h"
#include "services/hub_link/hub_channel.h"
#include "services/hub_link/hub_connection_slot.h"
#include "state/runtime_state.h"

namespace quor::runtime::federation {

using hub_link::await_channel_ready;
using hub_link::call_hub;
using hub_link::clear_hub_connection;
using hub_link::hub_request_envelope;
using hub_link::hub_status_text;
using hub_link::hub_tls_variables;
using hub_link::HubChannel;
using hub_link::HubClientSettings;
using hub_link::HubConnection;
using hub_link::HubConnectionSlot;
using hub_link::HubTlsVariables;
using hub_link::open_hub_channel;
using hub_link::publish_hub_connection;
using hub_link::SetupError;

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kJoinPath = "/quor.v1.Federation/JoinFederation";
constexpr const char* kHeartbeatPath = "/quor.v1.Federation/FederationHeartbeat";
constexpr const char* kLeavePath = "/quor.v1.Federation/LeaveFederation";

// Clamps at the maximum instead of wrapping: adding 5 to max-1 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A configured 0 becomes 1 second, so a new channel always gets some time to become ready.
std::chrono::seconds connect_timeout(const RuntimeConfig& config) {
  return std::chrono::seconds(
      std::max<std::uint64_t>(config.federation_hub_connect_timeout_seconds, 1));
}

// The hub's heartbeat answers that mean it no longer holds this membership (it restarted, or
// its sweeper removed this member): only a new join brings the member back.
bool membership_lost(const std::string& code) {
  return code == "QUOR_NOT_FOUND" || code == "QUOR_FORBIDDEN_TENANT_SCOPE";
}

// The inventory a join or heartbeat carries, built afresh for each request.
template <typename Request>
void add_inventory(const RuntimeState& state, const std::string& tenant, Request& request) {
  // Both lists are filtered by the settings' tenant and rebuilt on each call, so a heartbeat
  // carries the inventory as it stands when it is sent.
  for (auto& node : local_node_list(state, tenant)) *request.add_local_nodes() = std::move(node);
  for (auto& ability : exposed_install_list(state, tenant)) {
    *request.add_local_abilities() = std::move(ability);
  }
}

// The end of a session's invocation watch, shared by the watch task and its session.
class WatchHandle {
 public:
  // Only the first outcome is kept; any later call returns without notifying again.
  void finish(Status outcome) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      outcome_ = std::move(outcome);
      finished_ = true;
    }
    // Notified after the mutex is released; waiters recheck the flag under the mutex.
    done_.notify_all();
  }

  asio::awaitable<void> wait() {
    for (;;) {
      // The generation is read before the flag is checked. A finish that lands between the check
      // and the wait has already moved the generation, so the wait returns instead of missing it.
      const auto seen = done_.generation();
      if (finished()) co_return;
      co_await done_.wait(seen);
    }
  }

  // Holds a default Status until finish has run, so callers read it only after wait has returned.
  Status outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  std::mutex mutex_;
  bool finished_ = false;
  Status outcome_;
  sync::Notifier done_;
};

// Takes everything by value because it runs detached and can outlive the session that spawned it;
// the session waits for it at most 5 seconds.
asio::awaitable<void> run_watch(RuntimeContext ctx, HubClientSettings settings, HubChannel channel,
                                std::string federation_id, sync::ShutdownToken cancel,
                                sync::ShutdownToken process_end,
                                std::shared_ptr<WatchHandle> handle) {
  using namespace asio::experimental::awaitable_operators;
  auto watch = federated_invocation_watch(ctx, std::move(settings), std::move(channel),
                                          std::move(federation_id), cancel);
  // If the process ends first, the || operator cancels the watch coroutine, and the handle records
  // CANCELLED instead of the watch's own status.
  auto ended = co_await (std::move(watch) || process_end.wait());
  handle->finish(ended.index() == 0 ? std::get<0>(std::move(ended))
                                    : Status(StatusCode::CANCELLED, "the process is ending"));
}

// True for a capability message (an event, or the notice that events were missed); false once
// the channel is closed.
asio::awaitable<bool> capability_message(
    sync::Broadcast<capability::CapabilityEvent>::Receiver& events) {
  auto got = co_await events.recv();
  // An event and a missed-events notice both count; their contents are dropped, since each
  // heartbeat rebuilds the inventory anyway.
  co_return !std::holds_alternative<sync::Closed>(got);
}

// Sends heartbeats at the interval, the first at once, and one more at every capability message,
// which also pushes the next timed one a full interval out. Returns why it stopped.
asio::awaitable<std::string> heartbeat_loop(const RuntimeContext& ctx,
                                            const HubClientSettings& settings, HubChannel channel,
                                            std::string federation_id, milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  // Subscribed once, before the first wait of the loop.
  auto events = ctx.state->capability->events->subscribe();
  bool events_open = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Due at once, so the first heartbeat goes out without waiting for the interval.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    if (events_open) {
      auto woke = co_await (timer.async_wait(asio::use_awaitable) || capability_message(events));
      // After the channel closes, only the timer is awaited. Racing a closed receiver would wake
      // at once on every pass and send heartbeats back to back.
      if (woke.index() == 1 && !std::get<1>(woke)) events_open = false;
    } else {
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A late tick is not made up: the next one is a full interval after this one.
    due = std::chrono::steady_clock::now() + interval;

    v1::FederationHeartbeatRequest request;
    *request.mutable_envelope() = hub_request_envelope(settings, "heartbeat");
    request.set_runtime_id(settings.runtime_id);
    request.set_federation_id(federation_id);
    add_inventory(*ctx.state, settings.tenant_id, request);
    auto sent = call_hub<v1::FederationHeartbeatResponse>(
        channel, kHeartbeatPath, request.SerializeAsString(),
        hub_link::hub_request_timeout(ctx.state->config));
    auto answered = co_await std::move(sent);
    // A transport failure ends the session with the status text; the client task then reconnects
    // after a growing backoff.
    if (!answered.has_reply()) co_return hub_status_text(answered.status());
    const v1::FederationHeartbeatResponse& reply = answered.reply();
    // A refused heartbeat carries no node list; it must not empty this runtime's view.
    if (reply.has_error()) {
      if (membership_lost(reply.error().code())) {
        co_return "hub no longer knows this member (" + reply.error().code() + ")";
      }
      // Any other refusal, the rate limit among them, skips this round; the next heartbeat goes
      // out a full interval later.
      continue;
    }
    apply_peer_nodes(*ctx.state, settings.runtime_id, reply.all_nodes());
  }
}

// One session: connect, join, heartbeats beside the invocation watch, leave. Nothing when the
// hub ended the invocation stream, else the error's text. The session's watch is handed out
// through `watch_out` so that the client can wait for it when the process ends.
asio::awaitable<std::optional<std::string>> hub_session(const RuntimeContext& ctx,
                                                        const HubClientSettings& settings,
                                                        sync::ShutdownToken process_end,
                                                        std::shared_ptr<WatchHandle>& watch_out) {
  using namespace asio::experimental::awaitable_operators;
  const RuntimeConfig& config = ctx.state->config;
  // Read per session, as are the PEM files they name.
  const HubTlsVariables tls = hub_tls_variables(process_env());
  // Runs on the blocking pool. The lambda keeps pointers to settings and tls, which remain valid
  // because this frame awaits the call.
  auto opening = run_blocking(ctx.blocking, [endpoint = &settings.hub_endpoint, vars = &tls] {
    return open_hub_channel(*endpoint, *vars);
  });
  auto opened = co_await std::move(opening);
  if (auto* error = std::get_if<SetupError>(&opened)) co_return error->text;
  HubChannel channel = std::get<HubChannel>(std::move(opened));
  const auto deadline = std::chrono::steady_clock::now() + connect_timeout(config);
  auto connecting = await_channel_ready(channel, deadline);
  // The deadline is fixed before the wait, so a slow channel is given up on after connect_timeout
  // in all.
  if (!co_await std::move(connecting)) {
    co_return "failed to connect to the hub at " + settings.hub_endpoint;
  }

  v1::JoinFederationRequest join;
  *join.mutable_envelope() = hub_request_envelope(settings, "join");
  join.set_runtime_id(settings.runtime_id);
  join.set_runtime_label(settings.runtime_label);
  join.set_join_token(settings.join_token);
  add_inventory(*ctx.state, settings.tenant_id, join);
  auto joining = call_hub<v1::JoinFederationResponse>(channel, kJoinPath, join.SerializeAsString(),
                                                      hub_link::hub_request_timeout(config));
  auto joined = co_await std::move(joining);
  if (!joined.has_reply()) co_return hub_status_text(joined.status());
  const v1::JoinFederationResponse& reply = joined.reply();
  // A hub that refuses a member answers without a federation id.
  if (reply.federation_id().empty()) co_return "hub returned empty federation_id";
  const std::string federation_id = reply.federation_id();
  // Published only after a join that returned a federation id, so the slot never holds a
  // connection without one.
  HubConnection connection{settings.hub_endpoint,  settings.tenant_id, settings.runtime_id,
                           settings.runtime_label, federation_id,      channel};
  auto publishing =
      publish_hub_connection(*ctx.state->federation->hub_connection, std::move(connection));
  co_await std::move(publishing);
  // The join's peer list seeds this runtime's view until the first accepted heartbeat replaces it.
  apply_peer_nodes(*ctx.state, settings.runtime_id, reply.peer_nodes());
  const milliseconds interval(heartbeat_interval_ms(reply.heartbeat_interval_ms()));
  QUOR_LOG_INFO(kFederationClientLogTarget, "federation: joined hub",
                {{"federation_id", federation_id},
                 {"heartbeat_interval_ms", std::to_string(interval.count())},
                 {"peer_count", std::to_string(reply.peer_nodes_size())}});

  // A fresh token for each session: cancelling it stops only this session's watch.
  sync::ShutdownToken cancel;
  auto watch = std::make_shared<WatchHandle>();
  // Handed out before the spawn, so the client task can still wait on the watch if the session is
  // cut short later.
  watch_out = watch;
  auto executor = co_await asio::this_coro::executor;
  // Detached on its own strand. The completion handler records an INTERNAL outcome only when the
  // coroutine threw, since run_watch otherwise finishes the handle itself.
  asio::co_spawn(asio::make_strand(executor),
                 run_watch(ctx, settings, channel, federation_id, cancel, process_end, watch),
                 [watch](std::exception_ptr failed) {
                   if (failed) watch->finish(Status(StatusCode::INTERNAL, "the watch task failed"));
                 });

  std::optional<std::string> outcome;
  auto heartbeats = heartbeat_loop(ctx, settings, channel, federation_id, interval);
  // Whichever ends first decides the outcome: the heartbeat loop's reason, or the watch's status.
  auto first = co_await (std::move(heartbeats) || watch->wait());
  if (first.index() == 0) {
    outcome = std::get<0>(std::move(first));
    // Cancels the watch and gives it at most 5 seconds to finish before the leave is sent.
    cancel.cancel();
    asio::steady_timer limit(executor, 5s);
    co_await (watch->wait() || limit.async_wait(asio::use_awaitable));
  } else if (Status ended = watch->outcome(); !ended.ok()) {
    outcome = hub_status_text(ended);
  }

  // The leave is skipped when the process is ending.
  if (!process_end.is_cancelled()) {
    v1::LeaveFederationRequest leave;
    *leave.mutable_envelope() = hub_request_envelope(settings, "leave");
    leave.set_runtime_id(settings.runtime_id);
    leave.set_federation_id(federation_id);
    leave.set_reason("client_disconnect");
    // The answer and any failure of the call are of no consequence.
    auto leaving = call_hub<v1::LeaveFederationResponse>(
        channel, kLeavePath, leave.SerializeAsString(), hub_link::hub_request_timeout(config));
    co_await std::move(leaving);
  }
  co_return outcome;
}

}  // namespace

// Examples: (200, 500) gives 1000 for initial, maximum and current. (2000, -5) gives a maximum of
// 2000, because a negative maximum becomes 0 and is then raised to the initial.
ReconnectBackoff reconnect_backoff(std::int64_t initial_ms, std::int64_t maximum_ms) {
  ReconnectBackoff backoff;
  backoff.initial_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(initial_ms, 1000));
  backoff.maximum_ms = std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(maximum_ms, 0)),
                                backoff.initial_ms);
  backoff.current_ms = backoff.initial_ms;
  return backoff;
}

// The delay uses the current value before it doubles. With current 1000, maximum 8000 and jitter
// 150, the delay is 1150 and current becomes 2000. Once current reaches 8000, every delay is 8000
// whatever the jitter.
std::uint64_t failure_delay_ms(ReconnectBackoff& backoff, std::uint64_t jitter_ms) {
  const std::uint64_t delay =
      std::min(saturating_add(backoff.current_ms, jitter_ms), backoff.maximum_ms);
  backoff.current_ms =
      std::min(saturating_add(backoff.current_ms, backoff.current_ms), backoff.maximum_ms);
  return delay;
}

std::int64_t heartbeat_interval_ms(std::int32_t answered_ms) {
  // Examples: 0 or any negative answer gives 1000; 500000 gives 120000.
  return std::clamp<std::int64_t>(answered_ms, 1000, 120000);
}

asio::awaitable<void> hub_client_task(RuntimeContext ctx, HubClientSettings settings,
                                      sync::ShutdownToken process_end) {
  using namespace asio::experimental::awaitable_operators;
  const RuntimeConfig& config = ctx.state->config;
  ReconnectBackoff backoff = reconnect_backoff(config.federation_reconnect_initial_backoff_ms,
                                               config.federation_reconnect_max_backoff_ms);
  std::mt19937_64 random{std::random_device{}()};
  HubConnectionSlot& slot = *ctx.state->federation->hub_connection;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Kept across iterations, so the end of the task can wait on the last session's watch.
  std::shared_ptr<WatchHandle> watch;

  for (;;) {
    co_await clear_hub_connection(slot);
    QUOR_LOG_INFO(kFederationClientLogTarget, "federation: connecting to hub",
                  {{"hub_endpoint", settings.hub_endpoint}});
    auto session = hub_session(ctx, settings, process_end, watch);
    // When process_end fires, the || operator cancels the session mid-flight, so that session
    // sends no leave.
    auto ended = co_await (std::move(session) || process_end.wait());
    if (ended.index() == 1) break;
    const std::optional<std::string> error = std::get<0>(std::move(ended));
    // After a graceful end, the wait is the initial backoff and the growth is reset.
    std::uint64_t delay = backoff.initial_ms;
    if (!error) {
      QUOR_LOG_INFO(kFederationClientLogTarget, "federation: hub connection closed gracefully");
      backoff.current_ms = backoff.initial_ms;
    } else {
      // The jitter bound uses current before it doubles: a current of 1000 gives a jitter of
      // 0..200.
      std::uniform_int_distribution<std::uint64_t> jitter(
          0, std::max<std::uint64_t>(backoff.current_ms / 5, 1));
      delay = failure_delay_ms(backoff, jitter(random));
      QUOR_LOG_WARN(kFederationClientLogTarget, "federation: hub connection error",
                    {{"reconnect_ms", std::to_string(delay)}, {"error", *error}});
    }
    // Cleared again after the session, so the ended session's channel is not offered during the
    // backoff wait.
    co_await clear_hub_connection(slot);
    timer.expires_after(milliseconds(delay));
    auto waited = co_await (timer.async_wait(asio::use_awaitable) || process_end.wait());
    if (waited.index() == 1) break;
  }

  // The process is ending: no leave is sent, but the last watch's call to the hub is let go of
  // before the runtime's executor goes away.
  co_await clear_hub_connection(slot);
  if (watch) {
    asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
    co_await (watch->wait() || limit.async_wait(asio::use_awaitable));
  }
}

}  // namespace quor::runtime::federation
