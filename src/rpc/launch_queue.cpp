#include "rpc/launch_queue.h"

#include <asio/post.hpp>
#include <utility>

namespace quor::runtime::rpc {

void LaunchQueue::push(std::shared_ptr<Item> item) {
  std::unique_lock lock(mutex_);
  queued_.push_back(std::move(item));
  if (!posted_) post_locked(lock);
}

// The drain holds the queue: a call may be done, and the server gone, before it runs.
void LaunchQueue::post_locked(std::unique_lock<std::mutex>& lock) {
  posted_ = true;
  lock.unlock();
  asio::post(pool_, [self = shared_from_this()] { self->drain(); });
}

// Calls are taken one at a time. Before one runs, the calls behind it are handed on with a post
// of their own, unless one is already on its way: the call may compute for long before its first
// wait, and an idle worker then starts the rest meanwhile. A worker that finishes its call first
// takes the next itself, and the post, when its turn comes, finds less or nothing to do.
void LaunchQueue::drain() {
  std::unique_lock lock(mutex_);
  posted_ = false;  // this post has arrived; the queue needs a new one for what is left
  for (std::size_t started = 0; started < kBatch && !queued_.empty(); ++started) {
    auto item = std::move(queued_.front());
    queued_.pop_front();
    if (!queued_.empty() && !posted_) {
      post_locked(lock);
    } else {
      lock.unlock();
    }
    item->launch_now();
    item.reset();  // may end the call: not under the lock
    lock.lock();
  }
}

}  // namespace quor::runtime::rpc
