#pragma once
// The pool for blocking work (files, archives, hashing): a thread is made when work arrives and
// every thread is busy, up to a cap, and a thread idle for a while ends. A long task (an install
// unpacking thousands of files) thus holds one thread and never queues short file work behind
// it until the cap is reached.

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quor::runtime {

// The cap of the runtime's blocking pool.
inline constexpr std::size_t kMaxBlockingThreads = 512;

class BlockingPool;

// One posted function, type-erased (asio hands over move-only handlers).
class BlockingTask {
 public:
  virtual ~BlockingTask() = default;
  virtual void run() = 0;
};

// Never runs a function inline: every one goes to a pool thread.
class BlockingExecutor {
 public:
  explicit BlockingExecutor(BlockingPool& pool) noexcept : pool_(&pool) {}

  BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  BlockingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename Function>
  void execute(Function&& f) const;

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.pool_ != b.pool_;
  }

 private:
  BlockingPool* pool_;
};

class BlockingPool : public asio::execution_context {
 public:
  using executor_type = BlockingExecutor;

  // At most `max_threads` threads; one that has waited `keep_idle` for work ends. Its threads run
  // `nice` steps (0 to 19) below the thread that made them: a pool for long computation runs
  // below the call workers, so that they win a core from it at once whenever they have work.
  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds keep_idle = std::chrono::seconds(10),
                        int nice = 0);
  // Stops, joins, and destroys the functions that never ran.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // No function starts after this; those running finish, the queued ones never run.
  void stop();
  // Waits until every thread has ended (after `stop`, until the running functions return).
  void join();
  // Threads alive now.
  std::size_t threads() const;

 private:
  friend class BlockingExecutor;
  struct Worker;

  void post(std::unique_ptr<BlockingTask> task);
  void work(std::list<Worker>::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_idle_;
  const int nice_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<BlockingTask>> queue_;
  std::list<Worker> workers_;
  // Workers waiting for a task, the most recently idle last: it gets the next task, so the ones
  // that wait longest are the ones that end.
  std::vector<Worker*> idle_;
  std::condition_variable all_ended_;
  // The last thread that ended; the next one to end joins it, and `join` joins the last.
  std::thread ended_;
  bool stopped_ = false;
};

struct BlockingPool::Worker {
  std::condition_variable wake;
  // Handed over by `post` while the worker is idle.
  std::unique_ptr<BlockingTask> task;
  std::thread thread;
};

template <typename Function>
void BlockingExecutor::execute(Function&& f) const {
  struct Task final : BlockingTask {
    explicit Task(Function&& fn) : fn(std::forward<Function>(fn)) {}
    void run() override { fn(); }
    std::decay_t<Function> fn;
  };
  pool_->post(std::make_unique<Task>(std::forward<Function>(f)));
}

}  // namespace quor::runtime
