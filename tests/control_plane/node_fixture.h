#pragma once
// Helpers for the ControlPlane and StateSync tests: request builders, a record of what the
// runtime published, and a sink that collects the items of a streaming call.

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quor/v1/control.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"
#include "support/coro.h"
#include "support/run_outcome.h"

namespace quor::testing {

inline v1::Envelope envelope(const std::string& tenant, const std::string& request_id = "") {
  v1::Envelope e;
  e.set_tenant_id(tenant);
  e.set_request_id(request_id);
  return e;
}

template <typename Request>
Request with_envelope(Request request, const std::string& tenant) {
  *request.mutable_envelope() = envelope(tenant);
  return request;
}

// Runs a unary operation to completion: its reply, or the status that ended the call.
template <typename Op, typename Request>
auto call_outcome(const runtime::RuntimeContext& ctx, Op op, Request request) {
  runtime::OperationContext call;
  auto outcome = run_outcome(op(ctx, std::move(request), call));
  using Reply = std::decay_t<decltype(outcome.reply())>;
  using Result = std::variant<Reply, runtime::Status>;
  return outcome.has_reply() ? Result(std::move(outcome.reply())) : Result(outcome.status());
}

// As call_outcome, but the reply alone; a status fails the test.
template <typename Op, typename Request>
auto call_unary(const runtime::RuntimeContext& ctx, Op op, Request request) {
  auto outcome = call_outcome(ctx, op, std::move(request));
  using Reply = std::variant_alternative_t<0, decltype(outcome)>;
  if (auto* status = std::get_if<runtime::Status>(&outcome)) {
    ADD_FAILURE() << "call ended with status " << status->message;
    return Reply{};
  }
  return std::move(std::get<Reply>(outcome));
}

// Drains everything a broadcast receiver holds right now.
template <typename T>
std::vector<T> drain(typename runtime::sync::Broadcast<T>::Receiver& receiver) {
  std::vector<T> out;
  while (auto next = receiver.try_recv()) {
    if (auto* item = std::get_if<T>(&*next)) out.push_back(std::move(*item));
  }
  return out;
}

inline std::vector<runtime::AuditEntry> audit_entries(runtime::RuntimeState& st) {
  return st.audit_ring.snapshot();
}

template <typename Item>
class CollectingSink final : public runtime::ServerSink<Item> {
 public:
  asio::awaitable<bool> write(Item item) override {
    items.push_back(std::move(item));
    co_return true;
  }
  std::vector<Item> items;
};

}  // namespace quor::testing

namespace quor::testing {

// Runs a watch on one thread: once it has subscribed to `channel`, calls `publish()`, then lets
// it run until the sink holds `expected` items, or the last of them is the one `last` accepts
// (or the watch ends by itself), and ends the call as a departing client would. Returns the
// watch's status.
template <typename Item, typename Channel, typename Watch, typename Publish>
runtime::Status run_watch(Channel& channel, CollectingSink<Item>& sink, Watch watch, Publish publish,
                       std::size_t expected, std::function<bool(const Item&)> last = nullptr) {
  auto finished = [&] {
    if (last) return !sink.items.empty() && last(sink.items.back());
    return sink.items.size() >= expected;
  };
  asio::io_context io;
  runtime::OperationContext call;
  std::optional<runtime::Status> status;
  const std::size_t before = channel.receiver_count();
  asio::co_spawn(io, watch(call, sink), [&](std::exception_ptr e, runtime::Status s) {
    if (e) std::rethrow_exception(e);
    status = std::move(s);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto yield = [&] { return asio::post(io, asio::use_awaitable); };
        for (int i = 0; i < 1000 && !status && channel.receiver_count() == before; ++i) {
          co_await yield();
        }
        if (status) co_return;
        publish();
        for (int i = 0; i < 100000 && !status && !finished(); ++i) {
          co_await yield();
        }
        call.done.cancel();
      },
      asio::detached);
  io.run();
  return status.value_or(runtime::Status(runtime::StatusCode::INTERNAL, "watch did not end"));
}

}  // namespace quor::testing
