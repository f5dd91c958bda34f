#pragma once
// The gRPC server around the router: settings, bind, serve until the stop is requested (ctrl-c or
// SIGTERM), then a graceful stop with a bound: streams end at once, unary calls get a short
// grace.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/run_error.h"
#include "runtime/sync/shutdown_token.h"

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

// After the signal: how long open streams get to take their end before they are reset; how long
// unary calls in progress get to finish before what still runs is stopped; how long the calls
// then get to answer before gRPC cancels them. Once no call is open, the connections get
// kCloseLinger to close by themselves before they are closed: an idle client may not read its
// socket for seconds, and a graceful close waits for it.
inline constexpr std::chrono::seconds kStreamEndWait{1};
inline constexpr std::chrono::seconds kUnaryGrace{10};
inline constexpr std::chrono::seconds kStopAnswerWait{2};
inline constexpr std::chrono::milliseconds kCloseLinger{250};

// What the shutdown does to the calls, in this order.
struct ShutdownSteps {
  // At once: no execution starts any more; those still waiting for their turn end.
  std::function<void()> stop_starting_work;
  // At once: ends every open stream with its status.
  std::function<void()> end_streams;
  // After kStreamEndWait: resets the streams still open.
  std::function<void()> break_off_streams;
  // After kUnaryGrace: stops what still runs, so that its calls answer (cancelled) at once.
  std::function<void()> stop_running_work;
  // Cancelled once end_streams has run and no call is open any more: the later steps are skipped.
  sync::ShutdownToken calls_over;
};

// Waits until `stop_requested` is cancelled (at once when it already is), then stops the server:
// the listener closes, connections are told to take no new calls, the steps above run while calls
// remain, and the connections are closed once no call is open (or when gRPC cancels the calls
// left after the grace). gRPC's stop waits on `blocking`, so no runtime thread waits for it.
asio::awaitable<void> serve_until_shutdown(grpc::Server& server,
                                           const sync::ShutdownToken& stop_requested,
                                           asio::any_io_executor blocking,
                                           const ShutdownSteps& steps);

}  // namespace quor::runtime::app
