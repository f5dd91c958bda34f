// The bare baseline of the whole-stack figure: a gRPC server with one generic callback service
// that answers every call with the bytes of its first message once the client has half-closed,
// with no routing, decoding or coroutines. Usage: quor_bench_echo_server HOST:PORT (runs until SIGINT or SIGTERM).

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

namespace {

class EchoReactor final : public grpc::ServerGenericBidiReactor {
 public:
  EchoReactor() { StartRead(&message_); }

  // Like any server of unary calls that honours half-close, it reads until the client is done
  // sending, then answers with the first message.
  void OnReadDone(bool ok) override {
    if (ok) {
      if (!have_first_) {
        have_first_ = true;
        first_.Swap(&message_);
      }
      StartRead(&message_);
    } else if (have_first_) {
      StartWriteAndFinish(&first_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no message"));
    }
  }
  void OnDone() override { delete this; }

 private:
  bool have_first_ = false;
  grpc::ByteBuffer message_;
  grpc::ByteBuffer first_;
};

class EchoService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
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
  sigwait(&stop_signals, &received);
  server->Shutdown();
  return 0;
}
