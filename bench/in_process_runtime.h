/*
 * Builds everything in the constructor in one order: a temp folder for the write-ahead log, the
 * runtime state, a context that shares the two executors, the io worker threads, the router, and
 * then the two gRPC servers. The destructor tears it down in reverse. It stops the servers first,
 * then drops the router, lets the io threads finish, drains the blocking pool and deletes the
 * folder. Benches read `ctx`, `runtime_port` and `echo_port` directly once the constructor
 * returns.
 */
#pragma once
// The runtime's own gRPC stack (the router over the service catalog, the server settings of
// quor_runtime, the audit log written to a private folder) hosted inside a bench process on a
// loopback port, with a configuration the bench chooses, and the bare echo service beside it on
// another port. The runtime pool has one thread per core, as in quor_runtime.

#include <grpcpp/grpcpp.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/serve.h"
#include "echo_service.h"
#include "rpc/catalog.h"
#include "rpc/router.h"
#include "runtime/clock.h"
#include "runtime/wal.h"
#include "services/service_states.h"
#include "state/runtime_state.h"
#include "support/e2e_harness.h"

namespace quor::bench {

class InProcessRuntime {
 public:
  // Throws std::runtime_error if either server fails to start; the temp folder is made first
  // because the WAL writer is started inside it.
  explicit InProcessRuntime(runtime::RuntimeConfig config) {
    dir_ = testing::make_temp_dir("quor-bench");
    auto state = runtime::make_runtime_state(std::move(config));
    state->wal_writer = runtime::start_wal_writer(dir_ / "wal", state->config.wal_max_files);
    // The blocking pool's executor fills two of the context's executor slots and the io_context's
    // fills the other.
    ctx = std::make_shared<runtime::RuntimeContext>(runtime::RuntimeContext{
        runtime::kRuntimeVersion, state, std::make_shared<runtime::SystemClock>(),
        blocking_.get_executor(), io_.get_executor(), blocking_.get_executor()});
    // hardware_concurrency() may report 0, so at least one worker runs io_.run(); the work guard
    // keeps each of them running until the destructor resets it.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });

    router_ = std::make_unique<runtime::rpc::Router>(
        runtime::rpc::service_catalog(),
        runtime::rpc::CallSettings{ctx, io_.get_executor(), std::chrono::seconds(300)});
    runtime::app::ServerSettings settings;
    // The runtime port is chosen up front, while the echo server binds port 0 and gRPC writes the
    // port it got into echo_port at BuildAndStart.
    runtime_port = testing::free_loopback_port();
    settings.listen_address = "127.0.0.1:" + std::to_string(runtime_port);
    settings.credentials = grpc::InsecureServerCredentials();
    std::optional<runtime::RunError> error;
    runtime_server_ = runtime::app::start_grpc_server(settings, *router_, error);
    if (!runtime_server_) throw std::runtime_error(error ? error->message : "no runtime server");

    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echo_port);
    builder.RegisterCallbackGenericService(&echo_);
    // Gives the echo server the same concurrent-stream cap as the runtime server.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, settings.max_concurrent_streams);
    echo_server_ = builder.BuildAndStart();
    if (!echo_server_ || echo_port == 0) throw std::runtime_error("echo server did not start");
  }

  ~InProcessRuntime() {
    // The servers stop, with a 5 s grace, before the router they dispatch into is destroyed.
    runtime_server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    echo_server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    router_.reset();
    // Dropping the guard lets io_.run() return once its queue empties, and stop() makes it return
    // at once; the joins then wait for every worker and for work still in the blocking pool.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
    std::error_code ignored;
    // Removal errors are ignored so the destructor never throws.
    std::filesystem::remove_all(dir_, ignored);
  }

  InProcessRuntime(const InProcessRuntime&) = delete;
  InProcessRuntime& operator=(const InProcessRuntime&) = delete;

  runtime::RuntimeState& state() { return *ctx->state; }
  // Each call opens a new channel.
  std::shared_ptr<grpc::Channel> channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(runtime_port),
                               grpc::InsecureChannelCredentials());
  }

  std::shared_ptr<runtime::RuntimeContext> ctx;
  int runtime_port = 0;
  int echo_port = 0;

 private:
  std::filesystem::path dir_;
  asio::thread_pool blocking_{4};
  asio::io_context io_;
  // Declared after io_, so it is constructed after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<runtime::rpc::Router> router_;
  EchoService echo_;
  std::unique_ptr<grpc::Server> runtime_server_;
  std::unique_ptr<grpc::Server> echo_server_;
};

}  // namespace quor::bench
