#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace quor::bridge {

// A mutual-exclusion lock that remembers a fault: when an exception unwinds through a holder,
// the lock is marked poisoned and later holders are refused, so half-done changes are not used.
class PoisonMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_.poisoned_.store(true, std::memory_order_release);
      }
    }

    // False when the lock was poisoned; the lock is then not held.
    explicit operator bool() const { return lock_.owns_lock(); }
    void unlock() { lock_.unlock(); }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner.poisoned_.load(std::memory_order_acquire)) lock_.unlock();
    }
    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace quor::bridge
