#pragma once
// The one gRPC service of the runtime: every call, whatever its path, is looked up in the
// catalog and served by the call adapter of its method's shape. Unknown paths and methods
// without an operation answer UNIMPLEMENTED. At shutdown the router ends the open streaming
// calls, so that a connected watcher cannot hold the server open, whether it reads or not.

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rpc/call.h"
#include "rpc/catalog.h"
#include "runtime/sync/shutdown_token.h"

namespace quor::runtime::rpc {

class Router final : public grpc::CallbackGenericService {
 public:
  // `catalog` must outlive the router and every call it starts.
  Router(const Catalog& catalog, CallSettings settings);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Ends every open streaming call with UNAVAILABLE and refuses new ones the same way. Unary
  // calls are left to finish. Safe from any thread.
  void end_streaming_calls();

  // Resets the streams of streaming calls that are still open: those whose clients stopped
  // reading and so never take their end. Safe from any thread.
  void break_off_streaming_calls();

  // Cancelled once end_streaming_calls has run and no call of the catalog is open any more.
  const sync::ShutdownToken& calls_over() const { return calls_over_; }

 private:
  void call_done();
  void forget(Call& call);
  // Every streaming call still open; from now on new ones are refused.
  std::vector<std::shared_ptr<Call>> open_streaming_calls();

  const Catalog& catalog_;
  CallSettings settings_;
  std::shared_ptr<LaunchQueue> launches_;
  std::mutex mutex_;
  // Written under the lock (a streaming call is listed only before it), read without it.
  std::atomic<bool> shutting_down_{false};
  std::unordered_map<Call*, std::weak_ptr<Call>> streaming_;
  // Calls started and not yet done; counted without a lock, on every call's path.
  std::atomic<std::int64_t> open_calls_{0};
  sync::ShutdownToken calls_over_;
};

}  // namespace quor::runtime::rpc
