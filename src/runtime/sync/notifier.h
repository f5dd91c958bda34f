#pragma once
// Wakes every task that is waiting at the moment of notify_all(). A notify with nobody waiting is
// not remembered, so a task that checks a condition and then waits could miss the notify that
// came in between. The generation counter closes that gap:
//
//   for (;;) {
//     const auto seen = notifier.generation();   // 1. read the generation first
//     if (condition_holds()) break;              // 2. then check the condition
//     co_await notifier.wait(seen);              // 3. returns at once if a notify came since 1
//   }
//
// The notifying side changes the state first and calls notify_all() after.

#include <cstdint>
#include <memory>

#include <asio.hpp>

namespace quor::runtime::sync {

namespace detail {
class NotifierState;
}

class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Wakes every current waiter and advances the generation. Safe from any thread.
  void notify_all();

  // Counts the notify_all() calls so far.
  std::uint64_t generation() const;

  // Waits for the next notify_all().
  asio::awaitable<void> wait();

  // Waits for a notify_all() after generation `seen`; completes at once when one already
  // happened.
  asio::awaitable<void> wait(std::uint64_t seen);

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace quor::runtime::sync
