#include "app/serve.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>

#include "quor/console_logger.h"
#include "runtime/sync/shutdown_token.h"

namespace quor::runtime::app {

namespace {

constexpr std::string_view kServerTarget = "quor_runtime::server";

void grpc_log_to_events(gpr_log_func_args* args) {
  using quor::logger::Level;
  const Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? Level::error
                      : args->severity == GPR_LOG_SEVERITY_INFO ? Level::info
                                                                : Level::debug;
  QUOR_LOG_EVENT(level, quor::logger::grpc_target, args->message);
}

// gRPC reports a failed bind only as "no port"; try the address ourselves for the OS reason.
std::string bind_failure_reason(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "invalid address";
  std::string host = address.substr(0, colon);
  const int port = std::atoi(address.c_str() + colon + 1);
  const bool v6 = !host.empty() && host.front() == '[';
  if (v6) host = host.substr(1, host.size() - 2);
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  const std::string reason = rc == 0 ? "the gRPC server could not listen" : std::strerror(errno);
  ::close(fd);
  return reason;
}

enum class Waited { stopped, calls_over, time };

// Waits until the server has stopped, no call is open or `when` has come, whichever is first.
asio::awaitable<Waited> wait_until(const sync::ShutdownToken& stopped,
                                   const sync::ShutdownToken& calls_over, asio::steady_timer& timer,
                                   std::chrono::steady_clock::time_point when) {
  using namespace asio::experimental::awaitable_operators;
  if (stopped.is_cancelled()) co_return Waited::stopped;
  if (calls_over.is_cancelled()) co_return Waited::calls_over;
  timer.expires_at(when);
  auto which =
      co_await (stopped.wait() || calls_over.wait() || timer.async_wait(asio::use_awaitable));
  co_return static_cast<Waited>(which.index());
}

}  // namespace

void quiet_grpc_logging() {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_set_log_function(grpc_log_to_events);
}

std::unique_ptr<grpc::Server> start_grpc_server(const ServerSettings& settings,
                                                grpc::CallbackGenericService& service,
                                                std::optional<RunError>& error) {
  grpc::ServerBuilder builder;
  int selected_port = 0;
  builder.AddListeningPort(settings.listen_address, settings.credentials, &selected_port);
  builder.RegisterCallbackGenericService(&service);
  // A busy port must fail start-up, never be shared with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The router applies the request size rule itself, with its own status and text.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, settings.keepalive_time_ms);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, settings.keepalive_timeout_ms);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // Only the identity encoding is accepted: compressed requests are refused.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);

  auto server = builder.BuildAndStart();
  if (!server || selected_port == 0) {
    if (server) server->Shutdown();
    error = RunError{"failed to bind " + settings.listen_address,
                     {bind_failure_reason(settings.listen_address)}};
    return nullptr;
  }
  return server;
}

asio::awaitable<void> serve_until_shutdown(grpc::Server& server,
                                           const sync::ShutdownToken& stop_requested,
                                           asio::any_io_executor blocking,
                                           const ShutdownSteps& steps) {
  co_await stop_requested.wait();
  QUOR_LOG_TRACE(kServerTarget, "signal received, shutting down");
  const auto signalled = std::chrono::steady_clock::now();
  steps.stop_starting_work();
  steps.end_streams();

  // grpc::Server::Shutdown blocks until every call has ended and every connection has closed,
  // and cancels the calls still open at its deadline: it runs on the blocking pool, and this
  // coroutine waits for `stopped`.
  QUOR_LOG_TRACE(kServerTarget, "waiting for connections to close");
  sync::ShutdownToken stopped;
  const auto cancel_at = std::chrono::system_clock::now() + kUnaryGrace + kStopAnswerWait;
  asio::post(blocking, [&server, stopped, cancel_at] {
    server.Shutdown(cancel_at);
    stopped.cancel();
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const sync::ShutdownToken& over = steps.calls_over;
  if (co_await wait_until(stopped, over, timer, signalled + kStreamEndWait) == Waited::time) {
    steps.break_off_streams();
  }
  if (co_await wait_until(stopped, over, timer, signalled + kUnaryGrace) == Waited::time) {
    QUOR_LOG_TRACE(kServerTarget, "grace over, stopping the calls still running");
    steps.stop_running_work();
  }
  const auto cancelled = signalled + kUnaryGrace + kStopAnswerWait;
  if (co_await wait_until(stopped, over, timer, cancelled) == Waited::calls_over) {
    // Closing cuts the connections without waiting for their clients. Repeated, in case one
    // opened before gRPC's stop had closed the listener.
    const sync::ShutdownToken never;
    while (co_await wait_until(stopped, never, timer,
                               std::chrono::steady_clock::now() + kCloseLinger) == Waited::time) {
      grpc_server_cancel_all_calls(server.c_server());
    }
  }
  co_await stopped.wait();
}

}  // namespace quor::runtime::app
