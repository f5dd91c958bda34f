#pragma once
// Runs a unary operation to completion; its Outcome has no empty state, so it travels out of the
// coroutine in an optional.

#include <optional>

#include "services/common/operation.h"
#include "support/coro.h"

namespace quor::testing {

template <typename Reply>
runtime::Outcome<Reply> run_outcome(asio::awaitable<runtime::Outcome<Reply>> op) {
  auto task = [](asio::awaitable<runtime::Outcome<Reply>> inner)
      -> asio::awaitable<std::optional<runtime::Outcome<Reply>>> {
    co_return co_await std::move(inner);
  };
  return std::move(*run_coro(task(std::move(op)), 1));
}

}  // namespace quor::testing
