#include "support/e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quor::testing {

namespace fs = std::filesystem;

namespace {

bool loopback_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int free_loopback_port() {
  // Drawn below the kernel's ephemeral range (32768 and up on Linux): a port the kernel hands
  // out itself can go to any outgoing connection of a test running beside this one before the
  // runtime binds it.
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    if (loopback_port_free(port)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(buf.data());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<nlohmann::json> audit_lines(const fs::path& wal_dir) {
  std::vector<nlohmann::json> out;
  for (const auto& file : fs::directory_iterator(wal_dir)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
  }
  return out;
}

std::unique_ptr<RuntimeProcess> RuntimeProcess::start(RuntimeOptions options) {
  std::unique_ptr<RuntimeProcess> p(new RuntimeProcess());
  if (options.state_dir) {
    p->state_dir_ = *options.state_dir;
  } else {
    p->state_dir_ = make_temp_dir("quor-e2e");
    p->owns_state_dir_ = true;
  }
  p->port_ = free_loopback_port();
  const std::string run_id = std::to_string(::getpid()) + "-" + std::to_string(p->port_);
  p->stdout_path_ = p->state_dir_ / ("stdout-" + run_id + ".log");
  p->stderr_path_ = p->state_dir_ / ("stderr-" + run_id + ".log");

  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  if (options.development_defaults) {
    env["QUOR_BIND"] = "127.0.0.1:" + std::to_string(p->port_);
    env["QUOR_ENFORCE_MTLS"] = "false";
    env["QUOR_AUDIT_WAL_DIR"] = (p->state_dir_ / "wal").string();
    env["QUOR_PAYLOAD_STORE_DIR"] = (p->state_dir_ / "payloads").string();
    env["QUOR_ABILITY_INSTALL_ROOT"] = (p->state_dir_ / "installs").string();
    env["TMPDIR"] = p->state_dir_.string();
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, p->stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, p->stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string binary = QUOR_RUNTIME_BINARY;
  char* argv[] = {binary.data(), nullptr};
  const int rc = ::posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
  return p;
}

RuntimeProcess::~RuntimeProcess() {
  channel_.reset();
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (owns_state_dir_) {
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
  }
}

bool RuntimeProcess::running() {
  if (exit_status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

std::optional<int> RuntimeProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

std::optional<int> RuntimeProcess::stop(int signal, std::chrono::milliseconds timeout) {
  // Our idle connection would otherwise be waited for by the graceful stop.
  channel_.reset();
  if (running()) ::kill(pid_, signal);
  return wait_exit(timeout);
}

std::string RuntimeProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string strip_ansi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const auto end = text.find('m', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string RuntimeProcess::stdout_raw() const { return read_file(stdout_path_); }
std::string RuntimeProcess::stderr_raw() const { return read_file(stderr_path_); }
std::string RuntimeProcess::stdout_text() const { return strip_ansi(stdout_raw()); }
std::string RuntimeProcess::stderr_text() const { return strip_ansi(stderr_raw()); }

bool RuntimeProcess::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stdout_text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<grpc::Channel> RuntimeProcess::channel() {
  if (!channel_) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // The runtime binds its port a moment after it starts; retry soon instead of after gRPC's
    // default one-second back-off.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    channel_ = grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
  }
  return channel_;
}

bool RuntimeProcess::wait_serving(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ch = channel();
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    if (ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(200))) {
      return true;
    }
  }
  return false;
}

}  // namespace quor::testing
