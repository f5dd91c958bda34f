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
    : catalog_(catalog),
      settings_(std::move(settings)),
      launches_(LaunchQueue::create(settings_.executor)) {}

grpc::ServerGenericBidiReactor* Router::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const MethodRow* row = catalog_.find(ctx->method());
  if (row == nullptr || !row->implemented()) {
    return new StatusOnlyReactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }
  // gRPC calls OnDone only after this returns, so no call is done before it is counted, and
  // `forget` cannot run before the call is listed.
  open_calls_.fetch_add(1);
  if (row->shape == CallShape::unary) {
    return Call::start(*row, *ctx, settings_, *launches_, [this](Call&) { call_done(); }).get();
  }
  auto call = Call::start(*row, *ctx, settings_, *launches_, [this](Call& done) {
    forget(done);
    call_done();
  });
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

// The count and the flag are each written before the other is read (sequentially consistent),
// so whichever of the last call's end and the start of shutdown comes second sees both.
void Router::call_done() {
  if (open_calls_.fetch_sub(1) == 1 && shutting_down_.load()) calls_over_.cancel();
}

void Router::forget(Call& call) {
  std::lock_guard lock(mutex_);
  streaming_.erase(&call);
}

std::vector<std::shared_ptr<Call>> Router::open_streaming_calls() {
  std::vector<std::shared_ptr<Call>> open;
  std::lock_guard lock(mutex_);
  shutting_down_.store(true);
  for (auto& [raw, weak] : streaming_) {
    if (auto call = weak.lock()) open.push_back(std::move(call));
  }
  return open;
}

void Router::end_streaming_calls() {
  for (auto& call : open_streaming_calls()) call->end(shutting_down_status());
  if (open_calls_.load() == 0) calls_over_.cancel();
}

// Outside the lock: gRPC may finish a call inline, and its OnDone takes the lock.
void Router::break_off_streaming_calls() {
  for (auto& call : open_streaming_calls()) call->break_off();
}

}  // namespace quor::runtime::rpc
