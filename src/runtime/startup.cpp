/*
 * Starts the runtime server and stops it in order. run_server reads the bind address and
 * configuration from the environment, can replay the audit write-ahead log while holding its
 * folder lock, and starts the background sweepers in a TaskGroup under one ShutdownToken. It then
 * configures TLS on the blocking pool and serves gRPC until serving ends. Shutdown always runs the
 * same steps: the token is cancelled, the tasks get up to five seconds, then the WAL writer is
 * shut down. The outcome carries exit code 0, 1 or 101.
 */
#include "runtime/startup.h"

#include <arpa/inet.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <csignal>
#include <iostream>
#include <memory>
#include <vector>

#include "quor/console_logger.h"
#include "rpc/router.h"
#include "rpc/serve.h"
#include "rpc/tls_config.h"
#include "runtime/helpers.h"
#include "runtime/private_dir.h"
#include "runtime/sweep.h"
#include "runtime/sync/notifier.h"
#include "runtime/sync/shutdown_token.h"
#include "runtime/text.h"
#include "runtime/wal.h"
#include "state/runtime_state.h"

namespace quor::runtime {

namespace {

using logger::log_info_line;

// An IPv4 "a.b.c.d:port" or a bracketed IPv6 "[addr]:port"; nothing is trimmed. Returns the
// address in its standard text form.
std::optional<std::string> parse_socket_address(const std::string& text) {
  // rfind takes the last colon, so the colons of a bracketed IPv6 address stay in the host. An
  // unbracketed "::1:80" yields the host "::1", which then fails the IPv4 parse.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  const std::string port_text = text.substr(colon + 1);
  // At most five digits keeps the loop from overflowing. "080" is accepted and written back as 80.
  if (port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  const std::string host = text.substr(0, colon);
  char buf[INET6_ADDRSTRLEN] = {0};
  // Example: "[0:0::1]:443" comes back as "[::1]:443". "[]" is too short for IPv6 and then fails
  // the IPv4 parse.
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
    // The count is raised before co_spawn, so wait_for never sees zero while a task is still being
    // launched.
    ++running_;
    // The completion handler runs whether the task returns or throws; it discards any exception
    // and wakes waiters once the count reaches zero. It captures this, so the group must outlive
    // its tasks.
    asio::co_spawn(asio::make_strand(executor_), std::move(task), [this](std::exception_ptr) {
      if (--running_ == 0) done_.notify_all();
    });
  }

  // True when every task ended within `limit`.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // One timer covers the whole wait, so repeated wake-ups do not extend the limit.
    asio::steady_timer timer(executor_, limit);
    while (running_.load() > 0) {
      // Reading the generation before checking the count again lets the wait below notice a task
      // that ends in between.
      const auto seen = done_.generation();
      if (running_.load() == 0) break;
      auto which = co_await (done_.wait(seen) || timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer fired first. The result is then whether the count reached zero
      // anyway.
      if (which.index() == 1) co_return running_.load() == 0;
    }
    co_return true;
  }

 private:
  asio::any_io_executor executor_;
  std::atomic<int> running_{0};
  sync::Notifier done_;
};

struct HubClientSettings {
  std::string hub_endpoint;
  std::string tenant_id;
  std::string runtime_label;
  std::string runtime_id;
  std::string join_token;
};

// There are no hub settings unless QUOR_HUB holds non-blank text. The endpoint is trimmed, and the
// tenant defaults to "default".
std::optional<HubClientSettings> hub_client_settings() {
  const auto hub = env_text("QUOR_HUB");
  if (!hub || trim_unicode(*hub).empty()) return std::nullopt;
  HubClientSettings s;
  s.hub_endpoint = std::string(trim_unicode(*hub));
  s.tenant_id = env_text("QUOR_FEDERATION_TENANT").value_or("default");
  s.runtime_label = "quor-runtime";
  // The first of these variables that env_text returns names the runtime; otherwise the name is
  // "quor-runtime".
  for (const char* name : {"QUOR_FEDERATION_LABEL", "HOSTNAME", "COMPUTERNAME"}) {
    if (auto v = env_text(name)) {
      s.runtime_label = *v;
      break;
    }
  }
  // A new id is made on each call.
  s.runtime_id = new_prefixed_id("runtime");
  // QUOR_HUB_JOIN_TOKEN takes precedence over QUOR_FEDERATION_JOIN_TOKEN. With neither set, the
  // token is empty.
  auto token = env_text("QUOR_HUB_JOIN_TOKEN");
  if (!token) token = env_text("QUOR_FEDERATION_JOIN_TOKEN");
  s.join_token = std::string(trim_unicode(token.value_or("")));
  return s;
}

// Example: " +30 " gives 30 seconds. Unset, empty, non-digit or zero values, or more than 19
// digits, give 300. The 19-digit limit keeps the sum within 64 unsigned bits.
std::chrono::seconds call_time_limit() {
  auto v = env_text("QUOR_SERVER_TIMEOUT_SECONDS");
  if (!v) return std::chrono::seconds(300);
  std::string_view t = trim_unicode(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 19) return std::chrono::seconds(300);
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::chrono::seconds(300);
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0) return std::chrono::seconds(300);
  return std::chrono::seconds(static_cast<std::int64_t>(n));
}

// Replays the audit log and starts its writer. The error text when the folder is unusable.
std::optional<std::string> start_audit_log(RuntimeState& state,
                                           std::unique_ptr<WalDirLock>& dir_lock) {
  bool is_default = false;
  const auto dir = resolve_wal_dir(is_default);
  if (auto err = ensure_private_dir(dir, temp_dir(), is_default)) {
    return "audit wal directory unusable: " + *err;
  }
  // The lock is taken after the folder is made private and before the replay. It is handed back
  // through dir_lock so the caller holds it for the whole run.
  std::string lock_error;
  dir_lock = WalDirLock::acquire(dir, lock_error);
  if (!dir_lock) return lock_error;

  // Replay restores the in-memory ring and the next sequence number before the writer starts, so
  // new entries continue the numbering.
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
    // If the writer thread cannot start, the process ends with exit code 101.
    std::exit(101);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<RunOutcome> run_server(asio::thread_pool::executor_type blocking) {
  auto executor = co_await asio::this_coro::executor;
  // Caught from here on, so a ctrl-c during start-up becomes an orderly shutdown once serving.
  asio::signal_set signals(executor, SIGINT, SIGTERM);

  logger::init_logger();
  rpc::quiet_grpc_logging();

  // This is the default when QUOR_BIND is unset. A bad address ends the run with code 1 before any
  // configuration is read.
  const std::string bind_text = env_text("QUOR_BIND").value_or("0.0.0.0:50051");
  const auto listen_address = parse_socket_address(bind_text);
  if (!listen_address) co_return RunOutcome{1, RunError{"invalid socket address syntax", {}}};

  RuntimeConfig config = load_runtime_config(process_env(), std::cerr);
  // An invalid configuration ends the run with code 101 and no RunError, since its message is
  // already on stderr.
  if (auto rule = validate_config(config)) {
    std::cerr << invalid_configuration_message(*rule) << "\n";
    co_return RunOutcome{101, std::nullopt};
  }

  auto state = std::make_shared<RuntimeState>(std::move(config));
  std::unique_ptr<WalDirLock> wal_dir_lock;
  // With the WAL disabled no lock is taken and no writer is started, so the shutdown step at the
  // end skips the writer.
  if (state->config.wal_enabled) {
    if (auto err = start_audit_log(*state, wal_dir_lock)) co_return RunOutcome{1, RunError{*err, {}}};
  }

  // The sweepers receive this context, and the router gets its own const copy; all of them share
  // the same state.
  RuntimeContext ctx{kRuntimeVersion, state, std::make_shared<SystemClock>(), blocking};
  sync::ShutdownToken token;
  TaskGroup tasks(executor);
  tasks.spawn(run_heartbeat_sweeper(ctx, token));
  tasks.spawn(run_invocation_sweeper(ctx, token));
  tasks.spawn(run_periodic(60000, token, "quor_runtime::services::voice",
                           "voice transport sweeper: shutdown requested",
                           []() -> asio::awaitable<void> { co_return; }));
  // The federation period is at least one second, whatever interval is configured.
  tasks.spawn(run_periodic(std::max<std::int64_t>(state->config.federation_heartbeat_interval_ms,
                                                  1000),
                           token, "quor_runtime::runtime::federation",
                           "federation sweeper: shutdown requested",
                           []() -> asio::awaitable<void> { co_return; }));
  tasks.spawn(run_mission_sweeper(ctx, token));
  // The hub settings are only logged here.
  if (auto hub = hub_client_settings()) {
    log_info_line("federation: will connect to hub at " + hub->hub_endpoint + " as " +
                  hub->runtime_label);
  }

  log_info_line("starting quor runtime on " + *listen_address);

  const bool enforce_mtls = rpc::mtls_enforced(process_env());
  rpc::ServerSettings settings;
  settings.listen_address = *listen_address;
  settings.call_time_limit = call_time_limit();
  // The PEM files are read on the blocking pool, off the runtime's workers.
  auto tls = co_await asio::co_spawn(
      blocking,
      [enforce_mtls]() -> asio::awaitable<std::variant<rpc::TlsOutcome, RunError>> {
        co_return rpc::configure_tls(process_env(), enforce_mtls);
      },
      asio::use_awaitable);
  // A TLS configuration error ends the run with exit code 1.
  if (auto* err = std::get_if<RunError>(&tls)) co_return RunOutcome{1, std::move(*err)};
  const auto& tls_outcome = std::get<rpc::TlsOutcome>(tls);
  settings.credentials = tls_outcome.credentials;
  if (tls_outcome.tls) {
    log_info_line("transport tls enabled");
    if (tls_outcome.client_verification) {
      log_info_line("mutual tls client certificate verification enabled");
    }
  }

  rpc::Router router(rpc::service_catalog(),
                     rpc::CallSettings{std::make_shared<const RuntimeContext>(ctx), executor,
                                       settings.call_time_limit});
  std::optional<RunError> serve_error;
  // When no server comes back, serving is skipped, but the shutdown steps below still run and
  // serve_error decides the outcome.
  auto server = rpc::start_grpc_server(settings, router, serve_error);
  if (server) {
    // The callback lets the shutdown path end the router's streaming calls.
    co_await rpc::serve_until_shutdown(*server, settings, signals, blocking,
                                       [&router] { router.end_streaming_calls(); });
  }

  log_info_line("shutting down background tasks");
  // The token is cancelled first, then the tasks get at most five seconds. Tasks still running
  // after that are not awaited further.
  token.cancel();
  co_await tasks.wait_for(std::chrono::seconds(5));
  // The WAL writer is shut down only after the wait for the tasks.
  if (state->wal_writer) co_await shutdown_wal_writer(*state->wal_writer);

  // Exit code 0 only when serving left no error.
  if (!serve_error) co_return RunOutcome{0, std::nullopt};
  logger::log_error_line("server exited with error: " + serve_error->message);
  co_return RunOutcome{1, std::move(serve_error)};
}

}  // namespace quor::runtime
