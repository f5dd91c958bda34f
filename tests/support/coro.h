#pragma once
// Runs a coroutine to completion on a private io_context with a few threads; for unit tests of
// code that is written as asio coroutines.

#include <asio.hpp>
#include <future>
#include <thread>
#include <vector>

namespace quor::testing {

template <typename T>
T run_coro(asio::awaitable<T> task, unsigned threads = 2) {
  asio::io_context io;
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(io, std::move(task), [&promise](std::exception_ptr e, auto... value) {
    if (e) {
      promise.set_exception(e);
    } else {
      if constexpr (sizeof...(value) == 0) {
        promise.set_value();
      } else {
        promise.set_value(std::move(value)...);
      }
    }
  });
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
  return future.get();
}

}  // namespace quor::testing
