/*
 * Starts a two-worker SessionRuntime and reads a worker's thread name from inside a posted task.
 * pthread names are limited to 16 bytes including the terminator, so the 20-character name is cut
 * to its first 15.
 */
#include "common/session_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <future>
#include <string>

namespace quor::bridge {
namespace {

TEST(SessionRuntime, WorkersCarryTheNameCutToFifteenBytes) {
  SessionRuntime runtime(2, "quor-spindrel-bridge");
  std::promise<std::string> name;
  asio::post(runtime.context(), [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  EXPECT_EQ(name.get_future().get(), "quor-spindrel-b");
}

}  // namespace
}  // namespace quor::bridge
