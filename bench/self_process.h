#pragma once
// The bench's own program started again as a child process, to run one side of a measurement
// apart from the other (no gRPC threads or allocator shared). The child reads commands on its
// stdin and answers on its stdout; closing its stdin ends it.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "loopback_bench.h"

namespace quor::bench {

class SelfProcess {
 public:
  // Runs this program with `args` after its own name.
  explicit SelfProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "self");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
    if (to_ == nullptr || from_ == nullptr) fail("fdopen");
  }
  // Closes the child's stdin, so that it ends, and waits for it.
  ~SelfProcess() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SelfProcess(const SelfProcess&) = delete;
  SelfProcess& operator=(const SelfProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one line to the child.
  void say(const std::string& line) {
    if (std::fprintf(to_, "%s\n", line.c_str()) < 0 || std::fflush(to_) != 0) {
      fail("the child process is gone");
    }
  }
  // The child's next line without its newline; empty at its end.
  std::string hear() {
    std::string line;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), from_) != nullptr) {
      line += buffer;
      if (line.back() == '\n') {
        line.pop_back();
        break;
      }
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

}  // namespace quor::bench
