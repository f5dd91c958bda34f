#pragma once
// Starting work that outlives the call that asked for it (an accepted async invocation, a
// dispatched mission).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <utility>

#include "state/runtime_state.h"

namespace quor::runtime {

// Runs `task` detached on a strand of its own over the runtime pool. It is always handed off,
// never started on the calling thread, which answers its call first rather than carry the task
// (a process start) as well.
inline void spawn_background(const RuntimeContext& ctx, asio::awaitable<void> task) {
  auto strand = asio::make_strand(ctx.runtime_pool);
  asio::post(strand, [strand, task = std::move(task)]() mutable {
    asio::co_spawn(strand, std::move(task), asio::detached);
  });
}

}  // namespace quor::runtime
