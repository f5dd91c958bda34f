#include "services/capability/ability_root_lock.h"

#include <utility>

namespace quor::runtime::capability {

AbilityRootLock::AbilityRootLock(AbilityRootLock&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      root_(std::move(other.root_)),
      turns_(std::move(other.turns_)),
      permit_(std::move(other.permit_)) {}

AbilityRootLock& AbilityRootLock::operator=(AbilityRootLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    root_ = std::move(other.root_);
    turns_ = std::move(other.turns_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

AbilityRootLock::~AbilityRootLock() { release(); }

void AbilityRootLock::release() noexcept {
  permit_.reset();
  if (state_ == nullptr || !turns_) return;
  // Copies are only taken under the entry's lock, so two owners (the map and this lock) mean
  // nobody else holds or waits for a turn: the entry can go.
  const auto& mine = turns_;
  state_->root_locks.erase_if(root_, [&mine](const std::shared_ptr<sync::AsyncSemaphore>& turns) {
    return turns == mine && turns.use_count() == 2;
  });
  turns_.reset();
  state_ = nullptr;
}

asio::awaitable<AbilityRootLock> lock_ability_root(CapabilityState& state, std::string root) {
  AbilityRootLock lock;
  lock.state_ = &state;
  lock.root_ = std::move(root);
  lock.turns_ = state.root_locks.with_entry_or_insert(
      lock.root_, [] { return std::make_shared<sync::AsyncSemaphore>(1); },
      [](std::shared_ptr<sync::AsyncSemaphore>& turns) { return turns; });
  lock.permit_ = co_await lock.turns_->acquire();
  co_return lock;
}

}  // namespace quor::runtime::capability
