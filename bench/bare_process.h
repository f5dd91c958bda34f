#pragma once
// A bare grpc++ server run as a child process of the bench itself, so that it shares no gRPC
// threads or allocator with the clients. The bench re-executes itself with "--bare" and its own
// arguments; the child serves on a loopback port, writes the port as one line and serves until
// its stdin closes.

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "loopback_bench.h"
#include "self_process.h"

namespace quor::bench {

// The child's side: serves `service` from `builder` until stdin closes; the exit status.
inline int serve_bare(grpc::ServerBuilder& builder, grpc::CallbackGenericService& service) {
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  char sink[64];
  while (::read(STDIN_FILENO, sink, sizeof(sink)) > 0) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}

// The bench's side: starts `self --bare <args>` and waits for its port; ends it when destroyed.
class BareProcess {
 public:
  explicit BareProcess(const std::vector<std::string>& args = {}) : child_(with_bare(args)) {
    const std::string line = child_.hear();
    if (line.empty()) fail("the bare server did not start");
    port_ = std::stoi(line);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return child_.pid(); }
  // A channel that takes replies of any size.
  std::shared_ptr<grpc::Channel> channel() const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
  }

 private:
  static std::vector<std::string> with_bare(std::vector<std::string> args) {
    args.insert(args.begin(), "--bare");
    return args;
  }
  SelfProcess child_;
  int port_ = 0;
};

}  // namespace quor::bench
