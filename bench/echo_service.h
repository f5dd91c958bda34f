#pragma once
// The bare baseline of the whole-stack figures: one generic callback service that answers every
// call with the bytes of its first message once the client has half-closed, with no routing,
// decoding or coroutines. Served alone by quor_bench_echo_server and beside the runtime's router
// by the in-process benches.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace quor::bench {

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

}  // namespace quor::bench
