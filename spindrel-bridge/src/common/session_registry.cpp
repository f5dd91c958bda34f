#include "common/session_registry.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "records/record.h"

namespace quor::bridge {
namespace {

constexpr const char* kSessionRegistryPoisoned = "spindrel session registry lock poisoned";
constexpr std::uint64_t kDefaultConnectTimeoutMs = 5000;
constexpr int kRuntimeThreads = 2;
constexpr int kKeepAliveTimeMs = 20000;
constexpr int kKeepAliveTimeoutMs = 10000;
constexpr std::string_view kRuntimeThreadName = "quor-spindrel-bridge";

struct SessionRegistry {
  PoisonMutex lock;
  std::unordered_map<SessionHandle, std::shared_ptr<BridgeSession>> sessions;
};

SessionRegistry& session_registry() {
  static SessionRegistry instance;
  return instance;
}

std::atomic<SessionHandle> next_session_handle{1};

bool is_uri_byte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

struct Endpoint {
  bool plain_http = false;  // the only form this channel can connect to
  std::string target;       // host:port for the channel
};

// Reads an endpoint URI. Any text of URI characters is accepted here; only an http URI with
// a host names something the channel (which has no TLS settings) can connect to.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (!is_uri_byte(c)) return std::nullopt;
  }
  Endpoint out;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return out;
  std::string scheme(text.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (scheme.empty()) return std::nullopt;
  if (authority.empty()) return std::nullopt;
  if (scheme != "http") return out;
  bool has_port = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    has_port = close != std::string_view::npos && close + 1 < authority.size() &&
               authority[close + 1] == ':';
  } else {
    has_port = authority.find(':') != std::string_view::npos;
  }
  out.plain_http = true;
  out.target = std::string(authority) + (has_port ? "" : ":80");
  return out;
}

}  // namespace

Expected<SessionHandle> open_session(const records::Record& request) {
  using Result = Expected<SessionHandle>;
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
  // Eager connect: the host learns now, not on its first call, that the endpoint is unreachable.
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::milliseconds(std::min<std::uint64_t>(connect_timeout_ms, INT32_MAX));
  if (!channel->WaitForConnected(deadline)) {
    return Result::failure("failed to connect endpoint: transport error");
  }

  SessionHandle handle = next_session_handle.fetch_add(1);
  auto session = std::make_shared<BridgeSession>();
  session->runtime = std::move(runtime);
  session->channel = std::move(channel);
  session->session_id = "spindrel-session-" + std::to_string(handle);
  session->gate = std::make_shared<PoisonMutex>();

  auto guard = session_registry().lock.lock();
  if (!guard) return Result::failure(kSessionRegistryPoisoned);
  session_registry().sessions.emplace(handle, std::move(session));
  return handle;
}

Expected<std::shared_ptr<BridgeSession>> session_for_handle(SessionHandle handle) {
  using Result = Expected<std::shared_ptr<BridgeSession>>;
  auto guard = session_registry().lock.lock();
  if (!guard) return Result::failure(kSessionRegistryPoisoned);
  auto found = session_registry().sessions.find(handle);
  if (found == session_registry().sessions.end()) {
    return Result::failure("spindrel session handle not found: " + std::to_string(handle));
  }
  return found->second;
}

Expected<bool> close_session(SessionHandle handle) {
  close_session_streams(handle);
  std::shared_ptr<BridgeSession> removed;
  {
    auto guard = session_registry().lock.lock();
    if (!guard) return Expected<bool>::failure(kSessionRegistryPoisoned);
    auto found = session_registry().sessions.find(handle);
    if (found == session_registry().sessions.end()) return false;
    removed = std::move(found->second);
    session_registry().sessions.erase(found);
  }
  // Dropped outside the lock: the last holder stops the session's runtime.
  removed.reset();
  return true;
}

}  // namespace quor::bridge
