#pragma once
// A fair counting semaphore for coroutines. Waiters queue in arrival order and a released permit
// goes straight to the longest waiter, so a steady stream of new callers cannot starve it. A
// waiter that is cancelled leaves the queue without taking a permit.

#include <cstddef>
#include <memory>
#include <optional>

#include <asio.hpp>

namespace quor::runtime::sync {

namespace detail {
class SemaphoreState;
}

class AsyncSemaphore {
 public:
  // One held permit; destroying (or resetting) it gives the permit back.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    // Gives the permit back now.
    void reset() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // Waits, in FIFO order, for a permit.
  asio::awaitable<Permit> acquire();

  // A permit when one is free and nobody is queued for one.
  std::optional<Permit> try_acquire();

  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quor::runtime::sync
