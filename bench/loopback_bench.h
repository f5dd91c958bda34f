#pragma once
// What the benches that drive a runtime over loopback gRPC share: the request envelope, timing,
// the way a failed run ends, and removing a stored payload between rounds.

#include <grpcpp/grpcpp.h>

#include <chrono>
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

}  // namespace quor::bench
