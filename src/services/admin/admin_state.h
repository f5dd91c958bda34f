#pragma once
// What the admin service keeps: the reloaded limits and the current leader.

#include <cstdint>
#include <string>

#include "runtime/sync/async_rw_lock.h"
#include "runtime/sync/sharded_map.h"

namespace quor::runtime::admin {

struct AdminState {
  sync::ShardedMap<std::string, std::int64_t> limits;
  sync::AsyncRwLock<std::string> leader_node_id;
};

}  // namespace quor::runtime::admin
