#pragma once
// Handing blocking work (files, archives, hashing) to the runtime's blocking pool from a handler.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace quor::runtime {

// Runs `work` on `pool` and resumes the caller on its own executor; an exception thrown by
// `work` reaches the caller. Make the task a named value and then co_await it: g++ 12 destroys a
// lambda temporary of a co_await expression twice.
//
//   auto task = run_blocking(pool, [file] { return file->finish(); });
//   FileError err = co_await std::move(task);
template <typename Fn>
auto run_blocking(const asio::any_io_executor& pool, Fn work) -> asio::awaitable<decltype(work())> {
  using Result = decltype(work());
  return asio::co_spawn(
      pool, [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
      asio::use_awaitable);
}

}  // namespace quor::runtime
