#pragma once
// Stub gRPC servers for tests that load the bridge library: a generic service started on a free
// loopback port, and one that records each call's method and request and answers one reply.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quor::testing {

// Serves `service` for every method on a free loopback port, written to `port`.
inline std::unique_ptr<grpc::Server> start_stub_server(grpc::CallbackGenericService& service,
                                                       int& port) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  return builder.BuildAndStart();
}

class RecordingStub : public grpc::CallbackGenericService {
 public:
  std::mutex mu;
  std::string method;   // of the last call
  std::string request;  // bytes of the last call's request
  std::string reply;    // answered to every call
  std::string peer;     // the connection of the last call, as gRPC names it

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingStub& stub, std::string method, std::string peer)
        : stub_(stub), method_(std::move(method)), peer_(std::move(peer)) {
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::OK);
      std::vector<grpc::Slice> slices;
      (void)in_.Dump(&slices);
      std::string bytes;
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      std::string reply;
      {
        std::lock_guard lock(stub_.mu);
        stub_.method = method_;
        stub_.request = bytes;
        stub_.peer = peer_;
        reply = stub_.reply;
      }
      slice_ = grpc::Slice(reply);
      out_ = grpc::ByteBuffer(&slice_, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    RecordingStub& stub_;
    std::string method_;
    std::string peer_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    grpc::Slice slice_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(*this, ctx->method(), ctx->peer());
  }
};

}  // namespace quor::testing
