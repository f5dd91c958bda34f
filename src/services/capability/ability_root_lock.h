#pragma once
// Installs that lay out the same ability root (same tenant, node and package) take turns from
// before the layout until they have registered or cleaned up. Without this, one install could
// remove a tree after its bootstrap command failed while another install, having just reused
// that tree, is still running its own bootstrap and would then register an install without one.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "runtime/sync/async_semaphore.h"
#include "services/capability/capability_state.h"

namespace quor::runtime::capability {

// A held turn on one ability root; destroying it passes the turn on (to the longest waiter).
class AbilityRootLock {
 public:
  AbilityRootLock() = default;
  AbilityRootLock(AbilityRootLock&& other) noexcept;
  AbilityRootLock& operator=(AbilityRootLock&& other) noexcept;
  AbilityRootLock(const AbilityRootLock&) = delete;
  AbilityRootLock& operator=(const AbilityRootLock&) = delete;
  ~AbilityRootLock();

 private:
  friend asio::awaitable<AbilityRootLock> lock_ability_root(CapabilityState& state,
                                                            std::string root);
  void release() noexcept;

  CapabilityState* state_ = nullptr;
  std::string root_;
  std::shared_ptr<sync::AsyncSemaphore> turns_;
  sync::AsyncSemaphore::Permit permit_;
};

// Waits, in arrival order, for the turn on `root` (the ability root's path text). A wait that is
// abandoned leaves nothing behind.
asio::awaitable<AbilityRootLock> lock_ability_root(CapabilityState& state, std::string root);

}  // namespace quor::runtime::capability
