/*
 * Runs the runtime binary as a child process for end-to-end tests. start picks a state folder and
 * a port, and spawn launches the binary with a built environment, sending its output to per-start
 * log files. wait_listening checks through /proc that the child itself listens on the port,
 * restarting it on a newly drawn port when another process took that port first. wait_serving then
 * waits for a gRPC connection. running caches the exit status that stop, wait_exit and the
 * destructor rely on. Free helpers pick ports, make temporary folders and read output and audit
 * lines.
 */
#include "support/e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quor::testing {

namespace fs = std::filesystem;

namespace {

// Probes as the runtime's listener binds (SO_REUSEADDR): connections of an earlier runtime still
// closing on the port do not keep it, a listener does.
bool loopback_port_free(int port) {
  // The probe socket is bound and closed at once. The port can still be taken before the runtime
  // binds it, and wait_listening handles that by restarting the runtime.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return free;
}

// `digits` as a number no greater than 99999; -1 where it is not one.
int small_decimal(const std::string& digits) {
  // Capping the length at five digits keeps stoi from overflowing. An empty or non-digit string
  // gives -1.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(digits);
}

// The port of a "host:port" address; 0 where it has none.
int port_of(const std::string& address) {
  // rfind takes the last colon, so a bracketed IPv6 address also yields its port. A missing or
  // non-numeric port gives 0 through max: "host:abc" gives -1, which becomes 0.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::max(small_decimal(address.substr(colon + 1)), 0);
}

// Inodes of the sockets listening on TCP `port` in `pid`'s network namespace.
std::vector<std::string> listening_inodes(pid_t pid, int port) {
  std::vector<std::string> inodes;
  // These tables list every socket in the network namespace, not only the process's own.
  // process_listens_on therefore matches the inodes against the process's descriptors.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, skip, inode;
      fields >> slot >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> inode;
      constexpr const char* kListen = "0A";
      const auto colon = local.rfind(':');
      if (state != kListen || colon == std::string::npos || inode.empty()) continue;
      // Addresses are hex "IP:PORT", so port 50000 appears as C350 and is parsed base 16. State
      // "0A" is the kernel's listening state.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

// Says why a wait ended without a runtime to talk to, in the test's own output; false.
bool fail(const std::string& reason) {
  std::cerr << "e2e harness: " << reason << std::endl;
  return false;
}

}  // namespace

std::pair<int, int> test_port_range(const char* text) {
  // By default below the kernel's ephemeral range (32768 and up on Linux): a port the kernel
  // hands out itself can go to any outgoing connection of a test running beside this one.
  if (text == nullptr || *text == '\0') return {20000, 32000};
  const std::string value = text;
  const auto dash = value.find('-');
  const int first = dash == std::string::npos ? -1 : small_decimal(value.substr(0, dash));
  const int last = dash == std::string::npos ? -1 : small_decimal(value.substr(dash + 1));
  if (first < 1 || last > 65535 || first > last) {
    throw std::runtime_error("QUOR_TEST_PORTS must be FIRST-LAST with 1 <= FIRST <= LAST <= "
                             "65535, not '" + value + "'");
  }
  return {first, last};
}

int free_loopback_port() {
  // The engine is seeded once per process, so successive calls draw different ports from the
  // range.
  static std::mt19937 pick{std::random_device{}()};
  const auto [first, last] = test_port_range(std::getenv("QUOR_TEST_PORTS"));
  std::uniform_int_distribution<int> ports(first, last);
  // Up to 200 random draws. The call throws rather than return a port whose probe failed.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    if (loopback_port_free(port)) return port;
  }
  throw std::runtime_error("no free loopback port in " + std::to_string(first) + "-" +
                           std::to_string(last));
}

bool process_listens_on(pid_t pid, int port) {
  const auto inodes = listening_inodes(pid, port);
  if (inodes.empty()) return false;
  std::error_code ec;
  // An fd folder that cannot be read ends the loop with ec set, and the result is false. A
  // descriptor that closes mid-scan only fails its own read_symlink.
  for (fs::directory_iterator fd(fs::path("/proc") / std::to_string(pid) / "fd", ec), end;
       !ec && fd != end; fd.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd->path(), link_ec).string();
    for (const auto& inode : inodes) {
      if (!link_ec && target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp replaces XXXXXX in place, so it needs this writable, NUL-terminated copy. It creates
  // the folder with owner-only access.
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
  // Reads every file in the folder, one JSON document per line. Lines that do not parse, such as a
  // partly written last line, are skipped because parse is told not to throw. A missing folder
  // throws from the iterator.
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
  p->options_ = std::move(options);
  // A caller's folder is not owned, so neither respawn nor the destructor deletes it.
  if (p->options_.state_dir) {
    p->state_dir_ = *p->options_.state_dir;
  } else {
    p->state_dir_ = make_temp_dir("quor-e2e");
    p->owns_state_dir_ = true;
  }
  const auto named = p->options_.env.find("QUOR_BIND");
  if (named != p->options_.env.end()) {
    // An explicit QUOR_BIND fixes the port and is never redrawn. A QUOR_BIND that is removed (no
    // value) gives port 0, which wait_listening never recognises as listening.
    p->port_ = named->second ? port_of(*named->second) : 0;
  } else if (p->options_.development_defaults) {
    p->port_ = free_loopback_port();
    p->drawn_port_ = true;
  }
  p->spawn();
  return p;
}

void RuntimeProcess::spawn() {
  // Unique per start, so that two runtimes sharing a state folder keep their own output.
  static std::atomic<int> starts{0};
  // Example: the third start in test process 4242 writes stdout-4242-3.log.
  const std::string run_id = std::to_string(::getpid()) + "-" + std::to_string(++starts);
  stdout_path_ = state_dir_ / ("stdout-" + run_id + ".log");
  stderr_path_ = state_dir_ / ("stderr-" + run_id + ".log");

  std::map<std::string, std::string> env;
  // The child's environment starts from PATH alone, not from the rest of the test's environment.
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  if (options_.development_defaults) {
    if (drawn_port_) env["QUOR_BIND"] = address();
    env["QUOR_ENFORCE_MTLS"] = "false";
    env["QUOR_AUDIT_WAL_DIR"] = (state_dir_ / "wal").string();
    env["QUOR_PAYLOAD_STORE_DIR"] = (state_dir_ / "payloads").string();
    env["QUOR_ABILITY_INSTALL_ROOT"] = (state_dir_ / "installs").string();
    env["TMPDIR"] = state_dir_.string();
  }
  // Caller entries are applied last, so they override the development defaults. An entry without a
  // value removes the key, even PATH.
  for (const auto& [k, v] : options_.env) {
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

  // Stdin reads /dev/null. Stdout and stderr go to this start's log files, truncated and created
  // with mode 0600.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string binary = QUOR_RUNTIME_BINARY;
  char* argv[] = {binary.data(), nullptr};
  // posix_spawn does not search PATH, so the binary path must be usable as given. It returns an
  // error number rather than setting errno, and that number goes into the exception.
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
}

void RuntimeProcess::respawn() {
  // The old channel points at the old address, and the cached exit status belongs to the lost
  // child. Both must be cleared, or running() would report the new child as exited.
  channel_.reset();
  exit_status_.reset();
  std::error_code ec;
  if (owns_state_dir_) {
    // What the lost start wrote (an audit folder, its output) must not reach the next one.
    fs::remove_all(state_dir_, ec);
    fs::create_directories(state_dir_, ec);
    fs::permissions(state_dir_, fs::perms::owner_all, ec);
  } else {
    fs::remove(stdout_path_, ec);
    fs::remove(stderr_path_, ec);
  }
  // A drawn port is drawn again; respawn is only reached from wait_listening when the port was
  // drawn here.
  port_ = free_loopback_port();
  spawn();
}

RuntimeProcess::~RuntimeProcess() {
  channel_.reset();
  // SIGKILL, then reaping within 10 s, so the child does not outlive the test as a zombie.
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
  // Once reaped, the pid may be reused, so the cached status is returned without calling waitpid
  // again. A death by signal is 128 plus the signal number: SIGKILL gives 137. A waitpid error
  // gives false with no status.
  if (exit_status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

// Polls every 10 ms and returns nullopt if the child still runs at the deadline. It sends no
// signal itself.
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
  // On timeout the child keeps running; the destructor is what kills it.
  if (running()) ::kill(pid_, signal);
  return wait_exit(timeout);
}

std::string RuntimeProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string strip_ansi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops each ESC '[' ... 'm' sequence, so "\x1b[31mred\x1b[0m" becomes "red". An ESC '[' with
    // no later 'm' is kept as it is.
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
  // Rereads the whole log on each 10 ms poll, so the needle can span several writes.
  while (stdout_text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<grpc::Channel> RuntimeProcess::channel() {
  // Created on first use and reused until stop, respawn or the destructor resets it. A size of -1
  // lifts gRPC's message size limits.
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

bool RuntimeProcess::wait_listening(std::chrono::milliseconds timeout) {
  constexpr int kStarts = 5;
  // Each start gets the full timeout. While the child runs, the loop checks every 20 ms for its
  // listener. If the child exits, only a bind failure with "Address already in use" on a port
  // drawn here counts as a lost race, and that leads to a restart. Any other exit, a fixed port or
  // five lost races ends the wait with false.
  for (int start = 1;; ++start) {
    const std::string who = "quor_runtime pid " + std::to_string(pid_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      // With port 0 this check never passes, so the wait runs until the deadline.
      if (port_ > 0 && process_listens_on(pid_, port_)) {
        std::cerr << "e2e harness: " << who << " listens on " << address() << std::endl;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(who + " did not listen on " + address() + " within " +
                    std::to_string(timeout.count()) + " ms");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string err = stderr_text();
    const bool port_taken = err.find("failed to bind") != std::string::npos &&
                            err.find("Address already in use") != std::string::npos;
    if (!port_taken) {
      return fail(who + " exited with status " + std::to_string(exit_status_.value_or(-1)) +
                  " before listening on " + address());
    }
    if (!drawn_port_) {
      return fail(address() + " is held by another process: " + who +
                  " could not bind it and exited; nothing was sent to that process");
    }
    if (start == kStarts) {
      return fail(who + " found its drawn port " + address() + " taken, on each of " +
                  std::to_string(kStarts) + " starts");
    }
    std::cerr << "e2e harness: " << address() << " was taken before " << who
              << " bound it; starting it again on another port" << std::endl;
    respawn();
  }
}

bool RuntimeProcess::wait_serving(std::chrono::milliseconds timeout) {
  // After listening succeeds, a second full timeout covers connecting. Each attempt waits up to
  // 200 ms, and the loop stops early if the child exits.
  if (!wait_listening(timeout)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ch = channel();
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) {
      return fail("quor_runtime pid " + std::to_string(pid_) + " exited after listening on " +
                  address());
    }
    if (ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(200))) {
      return true;
    }
  }
  return fail("no gRPC connection to " + address() + " within the time allowed");
}

}  // namespace quor::testing
