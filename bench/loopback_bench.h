#pragma once
// What the benches that drive a runtime over loopback gRPC share: the request envelope, timing,
// the way a failed run ends, and removing a stored payload between rounds.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quor/v1/transfer.grpc.pb.h"

namespace quor::bench {

using Clock = std::chrono::steady_clock;

inline constexpr double kMiB = 1024.0 * 1024.0;

// Tenant "bench"; the runtime under measurement serves in development mode.
inline v1::Envelope bench_envelope() {
  v1::Envelope e;
  e.set_tenant_id("bench");
  return e;
}

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A figure from a run that went wrong is worse than none: the bench stops.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void delete_payload(v1::PayloadTransfer::Stub& stub, const std::string& uri) {
  grpc::ClientContext ctx;
  v1::DeletePayloadRequest request;
  *request.mutable_envelope() = bench_envelope();
  request.set_uri(uri);
  v1::DeletePayloadResponse reply;
  if (!stub.DeletePayload(&ctx, request, &reply).ok() || !reply.deleted()) fail("delete failed");
}

// One upload of `payload` in frames of `frame_bytes`, checked: a bare sink must have counted every
// byte and message sent, the runtime must have stored `digest`. Returns the stored payload's URI
// (the runtime only).
inline std::string verified_upload(v1::PayloadTransfer::Stub& stub, bool bare,
                                   const std::string& payload, const std::string& digest,
                                   std::size_t frame_bytes, const std::string& label) {
  grpc::ClientContext ctx;
  v1::UploadPayloadResponse reply;
  std::int64_t sent_bytes = 0;
  std::int64_t sent_messages = 0;
  auto writer = stub.UploadPayload(&ctx, &reply);
  v1::UploadPayloadRequest frame;
  *frame.mutable_init_body()->mutable_envelope() = bench_envelope();
  frame.mutable_init_body()->set_total_size(static_cast<std::int64_t>(payload.size()));
  sent_bytes += static_cast<std::int64_t>(frame.ByteSizeLong());
  ++sent_messages;
  writer->Write(frame);
  for (std::size_t at = 0; at < payload.size(); at += frame_bytes) {
    frame.mutable_data_body()->set_data(payload.data() + at,
                                        std::min(frame_bytes, payload.size() - at));
    frame.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
    sent_bytes += static_cast<std::int64_t>(frame.ByteSizeLong());
    ++sent_messages;
    if (!writer->Write(frame)) break;
  }
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  if (!status.ok() || reply.has_error()) {
    fail(label + " upload failed: " + status.error_message() + " " + reply.error().message());
  }
  if (bare) {
    if (reply.ref().size_bytes() != sent_bytes ||
        reply.ref().uri() != std::to_string(sent_messages)) {
      fail("the bare sink did not get every message");
    }
    return {};
  }
  if (reply.ref().size_bytes() != static_cast<std::int64_t>(payload.size()) ||
      reply.ref().digest() != digest) {
    fail("the runtime stored other bytes: " + reply.ref().digest());
  }
  return reply.ref().uri();
}

}  // namespace quor::bench
