#pragma once
// What end-to-end tests put on every call: an envelope naming the caller's tenant, and a client
// context with a deadline and, when given, a bearer token.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "quor/v1/common.pb.h"

namespace quor::testing {

inline v1::Envelope envelope(const std::string& tenant, const std::string& principal = "") {
  v1::Envelope e;
  e.set_tenant_id(tenant);
  e.set_principal_id(principal);
  return e;
}

inline std::unique_ptr<grpc::ClientContext> context(const std::string& token = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!token.empty()) ctx->AddMetadata("authorization", "Bearer " + token);
  return ctx;
}

}  // namespace quor::testing
