// Typed calls against a stub server that answers with crafted reply bytes.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "infra/calls.h"
#include "quor/v1/voice.pb.h"

namespace quor::sdk {
namespace {

// Reads one request and answers with the bytes (or the status) set for its method.
class CraftedReply final : public grpc::ServerGenericBidiReactor {
 public:
  // Reading starts in the constructor, so each call's one request is consumed before any reply is
  // written.
  CraftedReply(std::string body, grpc::Status status) : body_(std::move(body)), status_(status) {
    StartRead(&request_);
  }
  // A non-OK status is sent instead of a body; otherwise the stored bytes go out as one raw
  // message with an OK status.
  void OnReadDone(bool) override {
    if (!status_.ok()) return Finish(status_);
    grpc::Slice slice(body_);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  // The reactor owns itself: it is created with new for each call and deleted when gRPC reports
  // the call done.
  void OnDone() override { delete this; }

 private:
  std::string body_;
  grpc::Status status_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class StubService final : public grpc::CallbackGenericService {
 public:
  std::map<std::string, std::string> bodies;
  std::map<std::string, grpc::Status> statuses;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    auto status = statuses.find(ctx->method());
    // operator[] inserts an empty body for a method with none configured, and a method with no
    // status entry gets OK.
    return new CraftedReply(bodies[ctx->method()],
                            status == statuses.end() ? grpc::Status::OK : status->second);
  }
};

class TypedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit length keeps all six bytes, and the test expects this reply to decode with
    // call_id "c1".
    service_.bodies["/quor.v1.Voice/GetCall"] = std::string(
        "\x12\x04\x0a\x02"
        "c1",
        6);
    // The length of 1 is needed to hold a single zero byte, which the decoder is expected to
    // reject as tag 0.
    service_.bodies["/quor.v1.Voice/EndCall"] = std::string("\x00", 1);
    service_.statuses["/quor.v1.Voice/LeaveCall"] =
        grpc::Status(grpc::StatusCode::NOT_FOUND, "no \"call\"");
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service_);
    // Port 0 asks the OS for a free port, and BuildAndStart writes the chosen port into port.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    client_ = new_sdk_client(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                 grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(); }

  StubService service_;
  std::unique_ptr<grpc::Server> server_;
  SdkClient client_;
};

TEST_F(TypedCalls, DecodesTheReplyWithOurDecoder) {
  quor::v1::GetCallResponse reply;
  // nullopt means success, with reply filled from the decoded bytes.
  EXPECT_EQ(typed_unary_call(client_, "/quor.v1.Voice/GetCall", quor::v1::GetCallRequest(), reply,
                             std::chrono::seconds(5)),
            std::nullopt);
  EXPECT_EQ(reply.call().call_id(), "c1");
}

TEST_F(TypedCalls, UndecodableReplyIsAnInternalStatusWithTheDecodeText) {
  quor::v1::EndCallResponse reply;
  // A local decode failure is reported as an Internal status, rendered in the same text form as a
  // server status.
  EXPECT_EQ(typed_unary_call(client_, "/quor.v1.Voice/EndCall", quor::v1::EndCallRequest(), reply,
                             std::chrono::seconds(5)),
            "status: Internal, message: \"failed to decode Protobuf message: invalid tag value: "
            "0\", details: [], metadata: MetadataMap { headers: {} }");
}

TEST_F(TypedCalls, ServerStatusIsRendered) {
  quor::v1::LeaveCallResponse reply;
  auto failure = typed_unary_call(client_, "/quor.v1.Voice/LeaveCall", quor::v1::LeaveCallRequest(),
                                  reply, std::chrono::seconds(5));
  ASSERT_TRUE(failure.has_value());
  // rfind at position 0 is a prefix check; the embedded quotes must appear escaped, and the rest
  // of the text is not compared.
  EXPECT_EQ(failure->rfind("status: NotFound, message: \"no \\\"call\\\"\", details: [], ", 0), 0u)
      << *failure;
}

}  // namespace
}  // namespace quor::sdk
