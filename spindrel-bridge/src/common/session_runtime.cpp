#include "common/session_runtime.h"

#include <pthread.h>

#include <string>

namespace quor::bridge {
namespace {

// Linux keeps at most 15 bytes of a thread name.
constexpr std::size_t kMaxThreadName = 15;

}  // namespace

SessionRuntime::SessionRuntime(int threads, std::string_view thread_name)
    : work_(asio::make_work_guard(context_)) {
  std::string name(thread_name.substr(0, kMaxThreadName));
  try {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        context_.run();
      });
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
}

SessionRuntime::~SessionRuntime() { stop_and_join(); }

void SessionRuntime::stop_and_join() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    // A session dropped from one of its own workers cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
}

}  // namespace quor::bridge
