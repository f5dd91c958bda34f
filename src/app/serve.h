#pragma once
// The gRPC server around the router: settings, bind, serve until ctrl-c (or SIGTERM), then a
// bounded graceful stop.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/run_error.h"

namespace quor::runtime::app {

struct ServerSettings {
  std::string listen_address;  // "host:port" as parsed from QUOR_BIND
  std::chrono::seconds call_time_limit{300};
  int max_concurrent_streams = 2048;
  int keepalive_time_ms = 10000;
  int keepalive_timeout_ms = 5000;
  std::shared_ptr<grpc::ServerCredentials> credentials;
};

// Routes gRPC's own log lines into module events (target "grpc") instead of stderr.
void quiet_grpc_logging();

// Binds the listener and starts serving `service`; a bind failure is the returned error.
std::unique_ptr<grpc::Server> start_grpc_server(const ServerSettings& settings,
                                                grpc::CallbackGenericService& service,
                                                std::optional<RunError>& error);

// Waits for SIGINT or SIGTERM (already registered in `signals`), then stops the server:
// `before_drain` runs first (it ends open streams), new calls are refused and calls in progress
// get until the per-call time limit to finish. The drain runs on `blocking`, so no runtime thread
// waits for it.
asio::awaitable<void> serve_until_shutdown(grpc::Server& server, const ServerSettings& settings,
                                           asio::signal_set& signals,
                                           asio::thread_pool::executor_type blocking,
                                           std::function<void()> before_drain);

}  // namespace quor::runtime::app
