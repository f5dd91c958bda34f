/*
 * Builds the runtime's shared state. The configuration is validated before any member is built. A
 * fresh prefixed runtime id is drawn, and the three broadcast channels get fixed capacities. The
 * payload store and install folders are placed under their bases in a subfolder named by that id.
 */
#include "state/runtime_state.h"

#include <stdexcept>

#include "quor/v1/control.pb.h"
#include "quor/v1/observe.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "runtime/ids.h"
#include "runtime/sync/broadcast.h"

namespace quor::runtime {

namespace {

// Called in the initializer list, so an invalid configuration throws before any channel or folder
// is set.
const RuntimeConfig& validated(const RuntimeConfig& config) {
  if (auto rule = validate_config(config)) {
    throw std::invalid_argument(invalid_runtime_config_message(*rule));
  }
  return config;
}

template <typename T>
BroadcastTx<T> channel(std::size_t capacity) {
  return std::make_shared<sync::Broadcast<T>>(capacity);
}

}  // namespace

RuntimeState::RuntimeState(RuntimeConfig cfg)
    : config(validated(cfg)),
      runtime_id(new_prefixed_id("runtime")),
      membership_event_order(8192) {
  membership_tx = channel<v1::WatchMembershipResponse>(4096);
  event_tx = channel<v1::WatchEventsResponse>(8192);
  state_changes_tx = channel<v1::WatchStateChangesResponse>(8192);

  // The runtime id is the last path part, so runtimes sharing a base get separate folders. The
  // default flag is copied along with it.
  payload_store_dir = config.folders.payload_store_base.path / runtime_id;
  payload_store_dir_is_default = config.folders.payload_store_base.is_default;
  ability_install_root = config.folders.ability_install_base.path / runtime_id;
  ability_install_root_is_default = config.folders.ability_install_base.is_default;
  started_at = std::chrono::steady_clock::now();
}

RuntimeState::~RuntimeState() = default;

}  // namespace quor::runtime
