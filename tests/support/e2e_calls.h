#pragma once
// What end-to-end tests put on every call: an envelope naming the caller's tenant, and a client
// context with a deadline and, when given, a bearer token.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/envelopes.h"

namespace quor::testing {

inline std::unique_ptr<grpc::ClientContext> context(const std::string& token = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!token.empty()) ctx->AddMetadata("authorization", "Bearer " + token);
  return ctx;
}

}  // namespace quor::testing
