#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quor::bridge {

// A session's private asynchronous runtime: an io_context run by its own named threads until
// the runtime is destroyed (which waits for them).
class SessionRuntime {
 public:
  SessionRuntime(int threads, std::string_view thread_name);
  ~SessionRuntime();
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;

  asio::io_context& context() { return context_; }

 private:
  void stop_and_join();

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quor::bridge
