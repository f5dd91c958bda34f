#include "app/startup.h"

#include <arpa/inet.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/serve.h"
#include "app/tls_config.h"
#include "quor/console_logger.h"
#include "rpc/router.h"
#include "runtime/clock.h"
#include "runtime/periodic.h"
#include "runtime/private_dir.h"
#include "runtime/sync/notifier.h"
#include "runtime/sync/shutdown_token.h"
#include "runtime/wal.h"
#include "services/background.h"
#include "services/common/blocking.h"
#include "services/federation/hub_client.h"
#include "services/service_states.h"
#include "services/shutdown.h"
#include "state/runtime_state.h"

namespace quor::runtime::app {

namespace {

using logger::log_info_line;

// How long stopped executions get to record their ends once the server has stopped.
constexpr std::chrono::seconds kRunningWorkEndWait{2};

// An IPv4 "a.b.c.d:port" or a bracketed IPv6 "[addr]:port"; nothing is trimmed. Returns the
// address in its standard text form.
std::optional<std::string> parse_socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  const std::string port_text = text.substr(colon + 1);
  if (port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  const std::string host = text.substr(0, colon);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1) {
      return std::nullopt;
    }
    ::inet_ntop(AF_INET6, &a6, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  ::inet_ntop(AF_INET, &a4, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(port);
}

// Tracks the background tasks so that shutdown can wait for them with a time limit.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Each task runs on its own strand: asio's cancellation signals used by `||` are not safe
  // across threads.
  void spawn(asio::awaitable<void> task) {
    ++running_;
    asio::co_spawn(asio::make_strand(executor_), std::move(task), [this](std::exception_ptr) {
      if (--running_ == 0) done_.notify_all();
    });
  }

  // True when every task ended within `limit`.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor_, limit);
    while (running_.load() > 0) {
      const auto seen = done_.generation();
      if (running_.load() == 0) break;
      auto which = co_await (done_.wait(seen) || timer.async_wait(asio::use_awaitable));
      if (which.index() == 1) co_return running_.load() == 0;
    }
    co_return true;
  }

 private:
  asio::any_io_executor executor_;
  std::atomic<int> running_{0};
  sync::Notifier done_;
};

// Replays the audit log and starts its writer. The error text when the folder is unusable.
std::optional<std::string> start_audit_log(RuntimeState& state,
                                           std::unique_ptr<WalDirLock>& dir_lock) {
  const FolderSetting& folder = state.config.folders.audit_wal_dir;
  const std::filesystem::path& dir = folder.path;
  if (auto err = ensure_private_dir(dir, state.config.folders.temp_dir, folder.is_default)) {
    return "audit wal directory unusable: " + *err;
  }
  std::string lock_error;
  dir_lock = WalDirLock::acquire(dir, lock_error);
  if (!dir_lock) return lock_error;

  auto replay = replay_audit_wal(dir, state.config.audit_capacity);
  const std::size_t replayed = replay.ring.size();
  state.audit_ring.replace(std::move(replay.ring));
  state.audit_seq.store(replay.next_seq);
  if (replayed > 0) {
    log_info_line("audit wal: replayed " + std::to_string(replayed) + " entries from disk");
  }
  try {
    state.wal_writer = start_wal_writer(dir, state.config.wal_max_files);
  } catch (const std::system_error& e) {
    std::cerr << "failed to spawn WAL writer thread: " << e.what() << "\n";
    std::exit(101);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<RunOutcome> run_server(asio::io_context::executor_type runtime_pool,
                                       asio::any_io_executor blocking,
                                       asio::any_io_executor compute,
                                       sync::ShutdownToken stop_requested) {
  if (stop_requested.is_cancelled()) co_return RunOutcome{0, std::nullopt};

  logger::init_logger();
  quiet_grpc_logging();

  // A bad bind address ends start-up before any configuration warning is shown.
  std::ostringstream warnings;
  RuntimeConfig config = load_runtime_config(process_env(), warnings);
  const auto listen_address = parse_socket_address(config.bind_address);
  if (!listen_address) co_return RunOutcome{1, RunError{"invalid socket address syntax", {}}};
  std::cerr << warnings.str();

  if (auto rule = validate_config(config)) {
    std::cerr << invalid_configuration_message(*rule) << "\n";
    co_return RunOutcome{101, std::nullopt};
  }

  auto state = make_runtime_state(std::move(config));
  std::unique_ptr<WalDirLock> wal_dir_lock;
  if (state->config.wal_enabled) {
    if (auto err = start_audit_log(*state, wal_dir_lock))
      co_return RunOutcome{1, RunError{*err, {}}};
  }

  RuntimeContext ctx{kRuntimeVersion, state, std::make_shared<SystemClock>(), blocking,
                     runtime_pool, compute};
  sync::ShutdownToken token;
  TaskGroup tasks(runtime_pool);
  for (PeriodicTask& task : background_tasks(ctx)) {
    tasks.spawn(run_periodic(std::move(task), token));
  }
  // The hub client outlives the shutdown signal: it stops only once the process is about to end.
  sync::ShutdownToken process_end;
  TaskGroup hub_tasks(runtime_pool);
  if (auto hub = hub_link::hub_client_settings(state->config.hub)) {
    log_info_line("federation: will connect to hub at " + hub->hub_endpoint + " as " +
                  hub->runtime_label);
    hub_tasks.spawn(federation::hub_client_task(ctx, std::move(*hub), process_end));
  }

  log_info_line("starting quor runtime on " + *listen_address);

  // From here on the background tasks and the audit writer run: a stop requested during start-up
  // skips the server and goes through their shutdown.
  ServerSettings settings;
  settings.listen_address = *listen_address;
  settings.call_time_limit = state->config.server_timeout;
  if (!stop_requested.is_cancelled()) {
    // The PEM files are read on the blocking pool, off the runtime's workers, as a named task:
    // g++ 12 mishandles a lambda temporary inside a co_await expression.
    const TlsSettings& tls_settings = state->config.tls;
    auto tls_task = run_blocking(blocking, [&tls_settings] { return configure_tls(tls_settings); });
    auto tls = co_await std::move(tls_task);
    if (auto* err = std::get_if<RunError>(&tls)) co_return RunOutcome{1, std::move(*err)};
    const auto& tls_outcome = std::get<TlsOutcome>(tls);
    settings.credentials = tls_outcome.credentials;
    if (tls_outcome.tls) {
      log_info_line("transport tls enabled");
      if (tls_outcome.client_verification) {
        log_info_line("mutual tls client certificate verification enabled");
      }
    }
  }

  rpc::Router router(rpc::service_catalog(),
                     rpc::CallSettings{std::make_shared<const RuntimeContext>(ctx), runtime_pool,
                                       settings.call_time_limit});
  std::optional<RunError> serve_error;
  std::unique_ptr<grpc::Server> server;
  if (!stop_requested.is_cancelled()) server = start_grpc_server(settings, router, serve_error);
  if (server) {
    const ShutdownSteps steps{
        .stop_starting_work = [&ctx] { stop_starting_work(ctx); },
        .end_streams = [&router] { router.end_streaming_calls(); },
        .break_off_streams = [&router] { router.break_off_streaming_calls(); },
        .stop_running_work = [&ctx] { stop_running_work(ctx); },
        .calls_over = router.calls_over(),
    };
    co_await serve_until_shutdown(*server, stop_requested, blocking, steps);
    // Work that outlived every call (asynchronous invocations) is stopped too, and its ends
    // reach the audit trail before the log is closed.
    stop_running_work(ctx);
    co_await running_work_ended(ctx, kRunningWorkEndWait);
  }

  log_info_line("shutting down background tasks");
  token.cancel();
  co_await tasks.wait_for(std::chrono::seconds(5));
  process_end.cancel();
  co_await hub_tasks.wait_for(std::chrono::seconds(6));
  if (state->wal_writer) co_await shutdown_wal_writer(*state->wal_writer);

  if (!serve_error) co_return RunOutcome{0, std::nullopt};
  logger::log_error_line("server exited with error: " + serve_error->message);
  co_return RunOutcome{1, std::move(serve_error)};
}

}  // namespace quor::runtime::app
