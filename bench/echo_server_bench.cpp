// The bare baseline of the whole-stack figure served alone (see echo_service.h).
// Usage: quor_bench_echo_server HOST:PORT (runs until SIGINT or SIGTERM).

#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "echo_service.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
    return 2;
  }
  // Blocking the stop signals before the server starts means its threads inherit the mask. SIGINT
  // and SIGTERM then stay pending for the sigwait below instead of ending the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quor::bench::EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // The bound port is written to `port` only if binding succeeds; 0 means the address could not be
  // used.
  builder.AddListeningPort(argv[1], grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 2048);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "failed to listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("echo server listening on %s\n", argv[1]);
  std::fflush(stdout);
  int received = 0;
  // This blocks until one of the two signals arrives, then shuts the server down and returns.
  sigwait(&stop_signals, &received);
  server->Shutdown();
  return 0;
}
