#include "state/runtime_state.h"

#include <stdexcept>

#include "quor/v1/control.pb.h"
#include "quor/v1/observe.pb.h"
#include "quor/v1/state_sync.pb.h"
#include "runtime/ids.h"
#include "runtime/private_dir.h"
#include "runtime/sync/broadcast.h"
#include "runtime/text.h"
#include "runtime/wal.h"

namespace quor::runtime {

namespace fs = std::filesystem;

namespace {

const RuntimeConfig& validated(const RuntimeConfig& config) {
  if (auto rule = validate_config(config)) {
    throw std::invalid_argument(invalid_runtime_config_message(*rule));
  }
  return config;
}

// The variable's value, untrimmed, when it is not blank; else the default base.
fs::path base_dir(const char* variable, const fs::path& fallback, bool& is_default) {
  const auto v = env_text(variable);
  if (v && !trim_unicode(*v).empty()) {
    is_default = false;
    return fs::path(*v);
  }
  is_default = true;
  return fallback;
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

  payload_store_dir = base_dir("QUOR_PAYLOAD_STORE_DIR", temp_dir() / "quor-payloads",
                               payload_store_dir_is_default) /
                      runtime_id;
  ability_install_root =
      base_dir("QUOR_ABILITY_INSTALL_ROOT", temp_dir() / "tolvane-quor" / "ability-installs",
               ability_install_root_is_default) /
      runtime_id;
  started_at = std::chrono::steady_clock::now();
}

// Declared here so that the write-ahead-log handle's destructor (which closes the queue and
// waits for the writer) is complete.
RuntimeState::~RuntimeState() = default;

}  // namespace quor::runtime
