#include "common/session_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace quor::bridge {
namespace {

// A call whose context another thread still holds when the session stops: the stop reaches it,
// and the stop returns only once that thread has let go of it.
TEST(SessionCalls, StoppingEndsEveryCallAndWaitsUntilEachIsLetGo) {
  auto calls = std::make_shared<SessionCalls>();
  auto ticket = calls->enter();
  ASSERT_NE(ticket, nullptr);
  std::promise<void> stop_asked;
  ticket->on_stop([&] { stop_asked.set_value(); });
  std::atomic<bool> let_go{false};
  std::thread holder([&, held = std::move(ticket)]() mutable {
    stop_asked.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    let_go = true;
    held.reset();
  });
  calls->stop_and_wait();
  EXPECT_TRUE(let_go.load());
  holder.join();
}

// A call whose open races the stop: no ticket once stopping, and a stop registered after the
// stop began runs at once.
TEST(SessionCalls, CallsComingLateToAStopAreRefusedOrStoppedAtOnce) {
  auto calls = std::make_shared<SessionCalls>();
  auto late = calls->enter();
  ASSERT_NE(late, nullptr);
  std::thread stopper([&] { calls->stop_and_wait(); });
  // The stopper waits for `late`, whose stop is not known yet.
  while (calls->enter() != nullptr) std::this_thread::yield();
  bool stopped = false;
  late->on_stop([&] { stopped = true; });
  EXPECT_TRUE(stopped);
  late.reset();
  stopper.join();
  EXPECT_EQ(calls->enter(), nullptr);
}

}  // namespace
}  // namespace quor::bridge
