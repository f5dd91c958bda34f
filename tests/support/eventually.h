#pragma once
// Waiting in a test for another thread to reach a state: polls the condition until it holds or
// the guard passes. The guard only stops a hang; nothing that uses it is timed.

#include <chrono>
#include <thread>

namespace quor::testing {

template <typename Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration guard = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quor::testing
