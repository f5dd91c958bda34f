#pragma once
// Starts the real quor_runtime binary on a loopback port with a chosen environment, waits
// until it serves, and collects exit status and output. Shared by every end-to-end test.

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quor::testing {

struct RuntimeOptions {
  // Variables set on top of the development defaults (loopback port, TLS enforcement off,
  // private state folders); a value of std::nullopt removes a default. A QUOR_BIND named here is
  // kept as it is: the harness never moves such a runtime to another port.
  std::map<std::string, std::optional<std::string>> env;
  // When false the process gets only `env` (plus PATH), no development defaults.
  bool development_defaults = true;
  // Reuse an existing state folder (for restarts that replay the audit log).
  std::optional<std::filesystem::path> state_dir;
};

class RuntimeProcess {
 public:
  // Starts the binary. Does not wait for it to serve: until wait_listening() or wait_serving()
  // has returned true, port() is only the port it was asked to bind.
  static std::unique_ptr<RuntimeProcess> start(RuntimeOptions options = {});
  ~RuntimeProcess();

  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  // Waits until the process this harness started holds the listening socket of its port, as
  // /proc shows, so that nothing else listening there can pass for it. Where the process exits
  // because its drawn port was taken between the draw and its bind, it is started again on a
  // newly drawn port, a few times; a port named in QUOR_BIND is never changed. `timeout` is
  // each start's. False, with the reason written to stderr, if it exited or timed out.
  bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // wait_listening(), then until a plain-text gRPC channel to the runtime connects.
  bool wait_serving(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; the exit status, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Closes this harness's channel, sends `signal` (SIGINT by default) and waits for the exit
  // status.
  std::optional<int> stop(int signal = 2,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

  bool running();
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const;
  const std::filesystem::path& state_dir() const { return state_dir_; }
  // Output with colour escapes removed, so that console notices read as plain text.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Output exactly as written.
  std::string stdout_raw() const;
  std::string stderr_raw() const;
  // Polls stdout until it contains `needle`.
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::shared_ptr<grpc::Channel> channel();

 private:
  RuntimeProcess() = default;
  void spawn();
  // Starts the binary again on a newly drawn port, in a state folder as it was before the start.
  void respawn();

  RuntimeOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int port_ = 0;
  bool drawn_port_ = false;
  std::filesystem::path state_dir_;
  bool owns_state_dir_ = false;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The inclusive range that port draws take: QUOR_TEST_PORTS as FIRST-LAST, by default
// 20000-32000 (below the kernel's ephemeral ports). Throws on a malformed value.
std::pair<int, int> test_port_range(const char* text);

// A TCP port on 127.0.0.1, within test_port_range(getenv("QUOR_TEST_PORTS")), that nothing
// listened on a moment ago.
int free_loopback_port();

// Whether process `pid` holds a socket listening on TCP port `port`.
bool process_listens_on(pid_t pid, int port);

// A fresh private temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

std::string read_file(const std::filesystem::path& path);

// The audit records the runtime wrote to the files of its audit folder `wal_dir`, file by file
// (a line that is not JSON is skipped).
std::vector<nlohmann::json> audit_lines(const std::filesystem::path& wal_dir);

// `text` without ANSI colour escapes (ESC "[" ... "m").
std::string strip_ansi(const std::string& text);

}  // namespace quor::testing
