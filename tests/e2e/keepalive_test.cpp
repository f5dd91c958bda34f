// The server takes the keep-alive pings of clients that check on a quiet call: a client pinging
// far more often than a bridge session does is not sent away for too many pings.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "quor/v1/capability.grpc.pb.h"
#include "support/e2e_harness.h"
#include "support/envelopes.h"

namespace quor::testing {
namespace {

TEST(KeepAlive, FrequentPingsOnAQuietCallKeepItOpen) {
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto stub = v1::CapabilityLifecycle::NewStub(
      grpc::CreateCustomChannel(runtime->address(), grpc::InsecureChannelCredentials(), args));

  // A watch with nothing to report: no data moves while the client pings every second.
  v1::WatchCapabilityEventsRequest request;
  *request.mutable_envelope() = envelope("acme");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(6));
  auto reader = stub->WatchCapabilityEvents(&context, request);
  v1::WatchCapabilityEventsResponse event;
  while (reader->Read(&event)) {
  }
  // Sent away, the call would end Unavailable long before its deadline.
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
}

}  // namespace
}  // namespace quor::testing
