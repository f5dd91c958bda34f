#pragma once
// Runs a unary operation to completion; its Outcome has no empty state, so it travels out of the
// coroutine in an optional.

#include <optional>

#include "rpc/handler.h"
#include "support/coro.h"

namespace quor::testing {

template <typename Reply>
runtime::rpc::Outcome<Reply> run_outcome(asio::awaitable<runtime::rpc::Outcome<Reply>> op) {
  auto task = [](asio::awaitable<runtime::rpc::Outcome<Reply>> inner)
      -> asio::awaitable<std::optional<runtime::rpc::Outcome<Reply>>> {
    co_return co_await std::move(inner);
  };
  return std::move(*run_coro(task(std::move(op)), 1));
}

}  // namespace quor::testing
