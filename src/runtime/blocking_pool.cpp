#include "runtime/blocking_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quor::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_idle, int nice)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      keep_idle_(keep_idle),
      nice_(std::clamp(nice, 0, 19)) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
  std::deque<std::unique_ptr<BlockingTask>> never_ran;
  {
    std::lock_guard lock(mutex_);
    never_ran.swap(queue_);
  }
}

void BlockingPool::post(std::unique_ptr<BlockingTask> task) {
  std::lock_guard lock(mutex_);
  if (!stopped_ && !idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    worker->wake.notify_one();
    return;
  }
  queue_.push_back(std::move(task));
  if (stopped_ || workers_.size() >= max_threads_) return;
  auto self = workers_.emplace(workers_.end());
  try {
    // The new thread waits for this lock before it looks at its handle.
    self->thread = std::thread([this, self] { work(self); });
  } catch (const std::system_error&) {
    // No thread to be had now: the task waits for one that frees up.
    workers_.erase(self);
  }
}

void BlockingPool::work(std::list<Worker>::iterator self) {
  // Linux gives each thread a nice value of its own, inherited from the thread that made it.
  // Raising it needs no privilege; should it fail all the same, the thread keeps the one it has.
  if (nice_ != 0) {
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int inherited = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(inherited + nice_, 19));
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    std::unique_ptr<BlockingTask> task;
    if (!stopped_ && !queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else if (!stopped_) {
      idle_.push_back(&*self);
      self->wake.wait_for(lock, keep_idle_, [&] { return self->task || stopped_; });
      task = std::move(self->task);
      if (!task) {
        // Idle for too long, or stopped; a stop has already emptied the idle list.
        std::erase(idle_, &*self);
      } else if (stopped_) {
        queue_.push_back(std::move(task));
      }
    }
    if (!task) break;
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
  }
  std::thread previous = std::exchange(ended_, std::move(self->thread));
  workers_.erase(self);
  if (workers_.empty()) all_ended_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void BlockingPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (Worker* worker : idle_) worker->wake.notify_one();
  idle_.clear();
}

void BlockingPool::join() {
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [&] { return workers_.empty(); });
  std::thread last = std::move(ended_);
  lock.unlock();
  if (last.joinable()) last.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace quor::runtime
