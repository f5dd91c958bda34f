#pragma once
// Test fixture: a real io_context run by four threads, as in the runtime, and helpers that start
// coroutines on strands of it and wait for their results from the test thread.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace quor::runtime::sync::testing {

// Only a guard against a broken primitive hanging the suite; results are never timed.
inline constexpr auto kHangGuard = std::chrono::seconds(10);

using Strand = asio::strand<asio::io_context::executor_type>;

template <typename T>
T await_result(std::future<T>& future) {
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    throw std::runtime_error("task did not finish");
  }
  return future.get();
}

template <typename T>
bool is_done(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class Pool {
 public:
  explicit Pool(unsigned threads = 4) : work_(asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }

  ~Pool() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  asio::io_context& context() { return context_; }
  Strand make_strand() { return asio::make_strand(context_); }

  // Each task gets a strand of its own, so tasks run in parallel on the pool's threads.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return spawn(make_strand(), std::move(task));
  }

  template <typename T>
  std::future<T> spawn(const Strand& strand, asio::awaitable<T> task) {
    return asio::co_spawn(strand, std::move(task), asio::use_future);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = spawn(std::move(task));
    return await_result(future);
  }

  // Returns once everything queued on `strand` so far has run, and what that queued in turn, a
  // few levels deep: tasks started there (including the branches of `||`) have reached the
  // point where they wait.
  void settle(const Strand& strand) {
    for (int level = 0; level < 4; ++level) {
      auto future = asio::post(strand, asio::use_future);
      await_result(future);
    }
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Lets other handlers run before the calling coroutine continues.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Suspends the calling coroutine for `duration` without holding a thread.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quor::runtime::sync::testing
