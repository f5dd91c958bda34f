#pragma once
// The slot through which the runtime reaches its hub: empty until a hub session has joined. The
// hub client is its only writer (set on join, emptied between sessions); the invocation path
// reads it. A guard is held only to copy the connection out or to replace it, never across a
// call to the hub.

#include <optional>

#include "runtime/sync/async_rw_lock.h"
#include "services/hub_link/hub_settings.h"

namespace quor::runtime::hub_link {

struct HubConnectionSlot {
  sync::AsyncRwLock<std::optional<HubConnection>> connection;
};

// A copy of the published connection, if a session is joined.
inline asio::awaitable<std::optional<HubConnection>> current_hub_connection(
    HubConnectionSlot& slot) {
  auto guard = co_await slot.connection.lock_shared();
  co_return *guard;
}

// `connection` is moved from; it must outlive the call.
inline asio::awaitable<void> publish_hub_connection(HubConnectionSlot& slot,
                                                    HubConnection&& connection) {
  auto guard = co_await slot.connection.lock();
  *guard = std::move(connection);
}

inline asio::awaitable<void> clear_hub_connection(HubConnectionSlot& slot) {
  auto guard = co_await slot.connection.lock();
  guard->reset();
}

}  // namespace quor::runtime::hub_link
