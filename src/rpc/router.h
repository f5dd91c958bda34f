#pragma once
// The one gRPC service of the runtime: every call, whatever its path, is looked up in the
// catalog and served by the call adapter of its method's shape. Unknown paths and methods
// without an operation answer UNIMPLEMENTED. At shutdown the router ends the open streaming
// calls, so that a connected watcher cannot hold the server open.

#include <grpcpp/generic/async_generic_service.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "rpc/call.h"
#include "rpc/catalog.h"

namespace quor::runtime::rpc {

class Router final : public grpc::CallbackGenericService {
 public:
  // `catalog` must outlive the router and every call it starts.
  Router(const Catalog& catalog, CallSettings settings);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Ends every open streaming call with UNAVAILABLE and refuses new ones the same way. Unary
  // calls are left to finish. Safe from any thread.
  void end_streaming_calls();

 private:
  void forget(Call& call);

  const Catalog& catalog_;
  CallSettings settings_;
  std::mutex mutex_;
  bool shutting_down_ = false;
  std::unordered_map<Call*, std::weak_ptr<Call>> streaming_;
};

}  // namespace quor::runtime::rpc
