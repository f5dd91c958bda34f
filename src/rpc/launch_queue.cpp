#include "rpc/launch_queue.h"

#include <algorithm>
#include <array>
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

void LaunchQueue::drain() {
  std::array<std::shared_ptr<Item>, kBatch> batch;
  std::size_t taken = 0;
  {
    std::unique_lock lock(mutex_);
    taken = std::min(kBatch, queued_.size());
    std::move(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken), batch.begin());
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (queued_.empty()) {
      posted_ = false;
    } else {
      post_locked(lock);
    }
  }
  for (std::size_t i = 0; i < taken; ++i) {
    auto item = std::move(batch[i]);
    item->launch_now();
  }
}

}  // namespace quor::runtime::rpc
