#pragma once
// Conversion between the operations' statuses and gRPC's, at the adapter's edge.

#include <grpcpp/support/status.h>

#include "services/common/operation.h"

namespace quor::runtime::rpc {

inline grpc::Status to_grpc_status(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

inline Status from_grpc_status(const grpc::Status& status) {
  return Status(static_cast<StatusCode>(status.error_code()), status.error_message());
}

}  // namespace quor::runtime::rpc
