#include "rpc/router.h"

#include <utility>
#include <vector>

namespace quor::runtime::rpc {

namespace {

// A call answered at once, without reading its body.
class StatusOnlyReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit StatusOnlyReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

grpc::Status shutting_down_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
}

}  // namespace

Router::Router(const Catalog& catalog, CallSettings settings)
    : catalog_(catalog), settings_(std::move(settings)) {}

grpc::ServerGenericBidiReactor* Router::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const MethodRow* row = catalog_.find(ctx->method());
  if (row == nullptr || !row->implemented()) {
    return new StatusOnlyReactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }
  if (row->shape == CallShape::unary) {
    return Call::start(*row, *ctx, settings_, nullptr).get();
  }
  // gRPC calls OnDone only after this returns, so `forget` cannot run before the call is listed.
  auto call = Call::start(*row, *ctx, settings_, [this](Call& done) { forget(done); });
  {
    std::lock_guard lock(mutex_);
    if (!shutting_down_) {
      streaming_.emplace(call.get(), call);
      return call.get();
    }
  }
  call->end(shutting_down_status());
  return call.get();
}

void Router::forget(Call& call) {
  std::lock_guard lock(mutex_);
  streaming_.erase(&call);
}

void Router::end_streaming_calls() {
  std::vector<std::shared_ptr<Call>> open;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    for (auto& [raw, weak] : streaming_) {
      if (auto call = weak.lock()) open.push_back(std::move(call));
    }
  }
  for (auto& call : open) call->end(shutting_down_status());
}

}  // namespace quor::runtime::rpc
