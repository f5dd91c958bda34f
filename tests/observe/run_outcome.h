#pragma once
// Runs a unary operation to completion; its Outcome has no empty state, so it travels out of the
// coroutine in an optional.

#include <optional>

#include "rpc/handler.h"
#include "support/coro.h"

namespace quor::runtime {

template <typename Reply>
rpc::Outcome<Reply> run_outcome(asio::awaitable<rpc::Outcome<Reply>> op) {
  auto task = [](asio::awaitable<rpc::Outcome<Reply>> inner)
      -> asio::awaitable<std::optional<rpc::Outcome<Reply>>> {
    co_return co_await std::move(inner);
  };
  return std::move(*quor::testing::run_coro(task(std::move(op)), 1));
}

}  // namespace quor::runtime
