/*
 * Admits an InvokeServerStream call through a chain of checks, then runs the ability's stream
 * execution in a detached task and forwards its items to the client. The task pushes items into an
 * ItemRelay shared with the handler: a bounded queue whose semaphore holds the producer back once
 * kExecutionBacklog items wait. The handler pulls each item, seals it with stream_item and writes
 * it with a rising sequence number. EndRelay ends the producing side when the task leaves, and
 * CloseRelay closes the reading side when the handler returns, so neither side waits forever on
 * the other.
 */
#include "services/invocation/server_stream_invoke.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/ids.h"
#include "runtime/security/payload_crypto.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/sync/notifier.h"
#include "services/admission/circuit_breaker.h"
#include "services/admission/rate_limiter.h"
#include "services/common/request.h"
#include "services/control_plane/placement.h"
#include "services/execution/native_execution.h"
#include "services/execution/stream_execution.h"
#include "services/identity/envelope_verification.h"
#include "services/identity/session_keys.h"
#include "services/invocation/admission_support.h"
#include "services/invocation/invocation_state.h"
#include "services/invocation/target_resolution.h"
#include "services/invocation/terminal.h"
#include "services/policy/policy_evaluation.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

using execution::NativeStreamItem;

// Items the execution may run ahead of the stream.
constexpr std::size_t kExecutionBacklog = 32;

// Carries the execution's items to the stream, at most kExecutionBacklog of them waiting. Once
// the stream has left (closed), items are dropped and a producer waiting for room goes on.
class ItemRelay {
 public:
  // False once the stream has left.
  asio::awaitable<bool> send(NativeStreamItem item) {
    // Checked before waiting for room, so a producer whose stream has already left takes no
    // permit.
    if (closed()) co_return false;
    // The permit travels with the item in the queue and is given back when the item is read or
    // dropped, which is what caps the queue at kExecutionBacklog items.
    sync::AsyncSemaphore::Permit room = co_await room_.acquire();
    {
      std::lock_guard lock(mutex_);
      // Checked again under the lock, because close may have run while this send waited for room;
      // the item and its permit are then dropped here, giving the room back.
      if (closed_) co_return false;
      queue_.push_back({std::move(item), std::move(room)});
    }
    // Notified after the lock is released; a receive that took its generation before this push
    // wakes up.
    arrived_.notify_all();
    co_return true;
  }

  // The producer is done: the stream reads what is queued, then the end.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    arrived_.notify_all();
  }

  // The stream has left: what is queued is dropped, which frees the room a producer waits for.
  void close() {
    // Declared before the lock, so the dropped items and their permits are destroyed only after
    // the mutex is released, and any producer that the freed room lets go does not run under it.
    std::deque<Queued> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }

  // The next item, or nothing once the producer ended and everything was read.
  asio::awaitable<std::optional<NativeStreamItem>> receive() {
    while (true) {
      // The generation is read before the queue is checked, so an item pushed between the check
      // and the wait still ends the wait instead of being missed.
      const std::uint64_t seen = arrived_.generation();
      std::optional<Queued> next;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          next.emplace(std::move(queue_.front()));
          queue_.pop_front();
        } else if (ended_) {
          co_return std::nullopt;
        }
      }
      // The item is moved out; the permit left in `next` is released at the end of this iteration,
      // freeing one slot for the producer.
      if (next) co_return std::move(next->item);
      co_await arrived_.wait(seen);
    }
  }

 private:
  struct Queued {
    NativeStreamItem item;
    sync::AsyncSemaphore::Permit room;
  };

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::mutex mutex_;
  std::deque<Queued> queue_;
  bool ended_ = false;
  bool closed_ = false;
  sync::AsyncSemaphore room_{kExecutionBacklog};
  sync::Notifier arrived_;
};

// What every item of one stream repeats.
struct StreamIdentity {
  v1::ResponseHeader header;
  std::string invocation_id;
  std::string node_id;
  std::string scheduling_reason;
};

// What the admission hands to the execution.
struct AdmittedRun {
  std::string node_id;
  std::string ability;
  std::string function;
  std::string input;
  StreamIdentity identity;
};

// Takes the relay by value, so each send's coroutine holds its own reference and the relay
// outlives it even if both sides have finished.
asio::awaitable<bool> relay_item(std::shared_ptr<ItemRelay> relay, NativeStreamItem item) {
  co_return co_await relay->send(std::move(item));
}

// Ends the relay's producing side however the execution task leaves.
struct EndRelay {
  std::shared_ptr<ItemRelay> relay;
  ~EndRelay() { relay->end(); }
};

// Runs the execution into `relay`. Takes its own copy of the context: it may outlive the call.
asio::awaitable<void> server_stream_exec_task(RuntimeContext ctx, std::shared_ptr<ItemRelay> relay,
                                              std::string node_id, std::string ability,
                                              std::string function, std::string input) {
  // Declared first, so end() runs after execute_native_stream returns or throws; only then can
  // receive return nullopt.
  const EndRelay end_relay{relay};
  // Each execution item becomes one send into the relay; its bool result turns false once the
  // stream has left.
  execution::StreamItemSink items = [relay](NativeStreamItem item) {
    return relay_item(relay, std::move(item));
  };
  // admit_stream has already run circuit_check for this node, ability and function before this
  // task is spawned.
  co_await execution::execute_native_stream(
      ctx, std::move(items), std::move(node_id), std::move(ability), std::move(function),
      std::move(input), execution::CircuitAdmission::by_caller);
}

// Ends the stream's side of the relay however the handler leaves.
struct CloseRelay {
  std::shared_ptr<ItemRelay> relay;
  ~CloseRelay() { relay->close(); }
};

// Any state other than failed or completed, including running, reads as "running".
const char* state_status(std::int32_t state) {
  if (state == kInvocationFailed) return "failed";
  if (state == kInvocationCompleted) return "completed";
  return "running";
}

// Builds one stream response. Example: an item with final set and no error, sealed without
// trouble, gives state completed, status "completed" and terminal true. If sealing fails, the
// payload stays empty, the content type is JSON, the sealing error is set and the state is failed,
// while terminal still mirrors item.final.
v1::InvokeServerStreamResponse stream_item(const security::SessionKeyLookup& session_keys,
                                           const v1::InvokeServerStreamRequest& request,
                                           const StreamIdentity& identity, std::uint64_t sequence,
                                           NativeStreamItem item) {
  v1::InvokeServerStreamResponse out;
  auto sealed = security::encrypt_response_payload(
      session_keys, std::move(item.data), request.has_envelope() ? &request.envelope() : nullptr,
      request.has_content_envelope() ? &request.content_envelope() : nullptr,
      std::string(execution::kContentTypeOctetStream));
  std::int32_t state = 0;
  if (sealed.ok()) {
    out.set_payload(std::move(sealed.value.payload));
    out.set_content_type(std::move(sealed.value.content_type));
    if (item.error) *out.mutable_error() = std::move(*item.error);
    state = out.has_error() ? kInvocationFailed
                            : (item.final ? kInvocationCompleted : kInvocationRunning);
  } else {
    out.set_content_type(std::string(execution::kContentTypeJson));
    *out.mutable_error() = std::move(*sealed.error);
    state = kInvocationFailed;
  }
  *out.mutable_header() = identity.header;
  out.mutable_header()->set_status(state_status(state));
  out.set_invocation_id(identity.invocation_id);
  out.set_selected_node_id(identity.node_id);
  out.set_scheduling_reason(identity.scheduling_reason);
  out.set_state(state);
  out.set_sequence(sequence);
  out.set_terminal(item.final);
  out.set_elapsed_ms(item.elapsed_ms);
  return out;
}

// The admission stages in order: the run to start, or the status that refuses the call.
std::variant<AdmittedRun, Status> admit_stream(const RuntimeContext& ctx,
                                               const v1::InvokeServerStreamRequest& request,
                                               const security::SessionKeyLookup& session_keys) {
  // The verification needs a request id: the envelope's own, or a fresh "req" id when there is no
  // envelope or its id is empty.
  const v1::Envelope* envelope = envelope_of(request);
  const std::string check_request_id = envelope != nullptr && !envelope->request_id().empty()
                                           ? envelope->request_id()
                                           : new_prefixed_id("req");
  const v1::InvocationTarget* target = request.has_target() ? &request.target() : nullptr;
  auto verified = identity::verify_identity_envelope(ctx, envelope, check_request_id, target,
                                                     request.function_name(), request.arguments(),
                                                     request.metadata());
  if (!verified.ok()) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  verified.error->message() + " (" + verified.error->code() + ")");
  }
  TenantResult tenant = require_envelope_tenant(envelope);
  if (!tenant.ok()) return Status(StatusCode::UNAUTHENTICATED, tenant.error->message());

  // Each stage below refuses with its own status code and returns before the later stages run, so
  // the rate limiter, placement and policy see only calls whose identity and target passed.
  Resolution resolution =
      resolve_invocation_target(ctx, request.target(), request.function_name(), tenant.tenant);
  if (const auto* failure = std::get_if<ResolutionFailure>(&resolution)) {
    return Status(StatusCode::INVALID_ARGUMENT, failure->message);
  }
  ExecutionTarget resolved = std::get<ExecutionTarget>(std::move(resolution));

  if (!admission::rate_limit_check(ctx, envelope).allowed) {
    return Status(StatusCode::RESOURCE_EXHAUSTED, "rate limited");
  }

  control_plane::PlacementRequest placement;
  placement.node_id = resolved.node_id;
  placement.tenant_id = tenant.tenant;
  placement.ability_name = resolved.ability_name;
  placement.function_name = resolved.function_name;
  placement.required_tags.assign(request.target().required_tags().begin(),
                                 request.target().required_tags().end());
  placement.min_trust_level = placement_min_trust(request.target().min_trust_level());
  placement.strategy = placement_priority(envelope);
  std::optional<control_plane::PlacementDecision> decision =
      control_plane::select_node(*ctx.state, placement);
  // No node satisfies the placement request.
  if (!decision) return Status(StatusCode::RESOURCE_EXHAUSTED, "no node for server stream");

  const v1::PolicyDecision policy =
      policy::evaluate_policy(ctx, tenant.tenant, kActionInvokeStream, decision->node_id,
                              resolved.ability_name, decision->node.trust_level());
  if (!policy.allowed()) return status_permission_denied("policy denied");

  // A true result refuses the call. From here on the breaker counts the call, which is why a later
  // failure is fed back to it.
  if (admission::circuit_check(ctx, decision->node_id, resolved.ability_name,
                               resolved.function_name)) {
    return status_circuit_open();
  }
  // Decrypted last, after the breaker has admitted the call, so a decryption failure is recorded
  // against the chosen node.
  auto input = security::decrypt_request_payload(
      session_keys, request.arguments(), envelope,
      request.has_content_envelope() ? &request.content_envelope() : nullptr);
  if (!input.ok()) {
    // The breaker admitted this call: it hears how the call ended.
    admission::circuit_record_failure(ctx, decision->node_id, resolved.ability_name,
                                      resolved.function_name);
    return decrypt_error_to_status(*input.error);
  }

  AdmittedRun run;
  run.node_id = decision->node_id;
  run.ability = std::move(resolved.ability_name);
  run.function = std::move(resolved.function_name);
  run.input = std::move(input.value);
  run.identity.header = response_header_from_envelope(envelope, "accepted");
  run.identity.invocation_id = new_hyphenated_id("inv");
  run.identity.node_id = decision->node_id;
  run.identity.scheduling_reason = std::move(decision->scheduling_reason);
  return run;
}

}  // namespace

asio::awaitable<Status> handle_invoke_server_stream(
    const RuntimeContext& ctx, v1::InvokeServerStreamRequest request, OperationContext& /*call*/,
    ServerSink<v1::InvokeServerStreamResponse>& sink) {
  // Federation metadata is removed before admission, so the envelope is verified without it.
  remove_federation_metadata(*request.mutable_metadata());
  const security::SessionKeyLookup session_keys = identity::session_key_lookup(ctx);
  std::variant<AdmittedRun, Status> admission = admit_stream(ctx, request, session_keys);
  if (auto* refusal = std::get_if<Status>(&admission)) co_return std::move(*refusal);
  AdmittedRun& run = std::get<AdmittedRun>(admission);

  // Shared by the handler and the detached task; either side may finish first.
  auto relay = std::make_shared<ItemRelay>();
  // Closes the relay on every exit, including a sink write that throws, so a producer waiting for
  // room is released.
  const CloseRelay close_relay{relay};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Detached, so the execution runs on even after the handler returns. The strings are copied
  // because `run.identity` is still in use, while the input is moved since only the task needs it.
  asio::co_spawn(executor,
                 server_stream_exec_task(ctx, relay, run.node_id, run.ability, run.function,
                                         std::move(run.input)),
                 asio::detached);

  std::uint64_t sequence = 0;
  while (true) {
    std::optional<NativeStreamItem> item = co_await relay->receive();
    // The execution is over without a terminal item.
    if (!item) break;
    const bool last = item->final;
    v1::InvokeServerStreamResponse out =
        stream_item(session_keys, request, run.identity, sequence, std::move(*item));
    // Read before `out` is moved into the sink.
    const bool failed = out.state() == kInvocationFailed;
    // A client that has gone drops the item; the stream still runs to its end.
    co_await sink.write(std::move(out));
    ++sequence;
    // Stops after the terminal or failed item; anything the execution produces later is dropped
    // once CloseRelay closes the relay.
    if (last || failed) break;
  }
  // OK is returned even when the execution ended without a terminal item; the items already carry
  // the outcome.
  co_return Status::OK;
}

}  // namespace quor::runtime::invocation
