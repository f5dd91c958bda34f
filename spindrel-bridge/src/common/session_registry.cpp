#include "common/session_registry.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "common/endpoint.h"
#include "records/record.h"

namespace quor::bridge {
namespace {

constexpr const char* kSessionRegistryPoisoned = "spindrel session registry lock poisoned";
constexpr std::uint64_t kDefaultConnectTimeoutMs = 5000;
constexpr int kRuntimeThreads = 2;
constexpr int kKeepAliveTimeMs = 20000;
constexpr int kKeepAliveTimeoutMs = 10000;
constexpr std::string_view kRuntimeThreadName = "quor-spindrel-bridge";

// Keeps gRPC initialised from the first use of the sessions until the library is unloaded.
// Without it the process's last gRPC object to go (a channel, a call's context, an alarm) would
// shut gRPC down wherever it is let go, also on one of gRPC's own callback threads, where the
// shutdown pulls the thread it runs on out from under itself and aborts the host.
class GrpcHold {
 public:
  GrpcHold() { grpc_init(); }
  ~GrpcHold() { grpc_shutdown(); }
  GrpcHold(const GrpcHold&) = delete;
  GrpcHold& operator=(const GrpcHold&) = delete;
};

struct SessionRegistry {
  GrpcHold grpc;  // first member: released after every session left at unload
  PoisonMutex lock;
  std::unordered_map<SessionHandle, std::shared_ptr<BridgeSession>> sessions;
};

SessionRegistry& session_registry() {
  static SessionRegistry instance;
  return instance;
}

std::atomic<SessionHandle> next_session_handle{1};

// Eager connect: the host learns now, not on its first call, that the endpoint is unreachable.
// The first attempt decides: one that fails (refused, closed by the peer, not HTTP/2) ends the
// wait at once instead of being retried until the time-out; only a peer that neither completes
// nor fails the set-up runs the whole connect time-out.
bool connect_first_attempt(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return true;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        return false;
      case GRPC_CHANNEL_IDLE:
      case GRPC_CHANNEL_CONNECTING:
        break;
    }
    if (!channel.WaitForStateChange(state, deadline)) return false;
    state = channel.GetState(true);
  }
}

}  // namespace

BridgeSession::~BridgeSession() {
  calls->stop_and_wait();
  runtime.reset();
  channel.reset();
}

Expected<SessionHandle> open_session(const records::Record& request) {
  using Result = Expected<SessionHandle>;
  // Before the first channel: gRPC stays initialised from here on.
  SessionRegistry& registry = session_registry();
  const std::uint64_t connect_timeout_ms =
      request.unsigned_int("connect_timeout_ms").value_or(kDefaultConnectTimeoutMs);

  std::shared_ptr<SessionRuntime> runtime;
  try {
    runtime = std::make_shared<SessionRuntime>(kRuntimeThreads, kRuntimeThreadName);
  } catch (const std::system_error& error) {
    return Result::failure(std::string("failed to create asynchronous runtime: ") + error.what());
  }

  auto endpoint = parse_endpoint(request.text("endpoint").value_or(""));
  if (!endpoint) return Result::failure("invalid endpoint: invalid URI");
  if (!endpoint->plain_http) return Result::failure("failed to connect endpoint: transport error");

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A peer that stops answering (stopped process, dropped network) must end the calls in flight
  // with Unavailable rather than hold them and the session's gate for ever: while calls are open
  // the channel pings, however long no data has moved, and gives up on an unanswered ping.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The session's own connection: from gRPC's shared pool, every session to one endpoint would
  // ride a single connection, and sessions that should run side by side would queue on it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (connect_timeout_ms > 0) {
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                static_cast<int>(std::min<std::uint64_t>(connect_timeout_ms, INT32_MAX)));
  }
  auto channel =
      grpc::CreateCustomChannel(endpoint->target, grpc::InsecureChannelCredentials(), args);
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::milliseconds(std::min<std::uint64_t>(connect_timeout_ms, INT32_MAX));
  if (!connect_first_attempt(*channel, deadline)) {
    return Result::failure("failed to connect endpoint: transport error");
  }

  SessionHandle handle = next_session_handle.fetch_add(1);
  auto session = std::make_shared<BridgeSession>();
  session->runtime = std::move(runtime);
  session->channel = std::move(channel);
  session->session_id = "spindrel-session-" + std::to_string(handle);
  session->gate = std::make_shared<PoisonMutex>();

  auto guard = registry.lock.lock();
  if (!guard) return Result::failure(kSessionRegistryPoisoned);
  registry.sessions.emplace(handle, std::move(session));
  return handle;
}

Expected<std::shared_ptr<BridgeSession>> session_for_handle(SessionHandle handle) {
  using Result = Expected<std::shared_ptr<BridgeSession>>;
  auto guard = session_registry().lock.lock();
  if (!guard) return Result::failure(kSessionRegistryPoisoned);
  auto found = session_registry().sessions.find(handle);
  if (found == session_registry().sessions.end()) {
    return Result::failure(session_not_found_text(handle));
  }
  return found->second;
}

std::string session_not_found_text(SessionHandle handle) {
  return "spindrel session handle not found: " + std::to_string(handle);
}

Expected<bool> close_session(SessionHandle handle) {
  std::shared_ptr<BridgeSession> removed;
  bool registry_poisoned = false;
  {
    auto guard = session_registry().lock.lock();
    if (guard) {
      auto found = session_registry().sessions.find(handle);
      if (found != session_registry().sessions.end()) {
        removed = std::move(found->second);
        session_registry().sessions.erase(found);
      }
    } else {
      registry_poisoned = true;
    }
  }
  // Marked before its streams are swept: an open still running on the session then files no
  // stream, whichever side of the sweep it registers on.
  if (removed) removed->closed.store(true);
  close_session_streams(handle);
  // Also the calls the sweep did not see: a stream another thread is removing or still opening.
  // Once they are gone the session's channel is let go here, never on a gRPC thread.
  if (removed) removed->calls->stop_and_wait();
  if (registry_poisoned) return Expected<bool>::failure(kSessionRegistryPoisoned);
  // Dropped outside the locks: the last holder stops the session's runtime.
  const bool was_open = removed != nullptr;
  removed.reset();
  return was_open;
}

}  // namespace quor::bridge
