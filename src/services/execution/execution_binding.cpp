/*
 * Resolves how an ability call runs on a node. latest_activated_install picks the install and
 * find_install_package locates its package. The package metadata supplies the handler, the command
 * and the time limits, trimmed and clamped, while the install supplies the three root directories.
 * Without an activated install only the built-in session bridge can bind, and only on a node that
 * is online and whose state takes work. State is only read, never written.
 */
#include "services/execution/execution_binding.h"

#include <algorithm>
#include <map>
#include <vector>

#include "runtime/text.h"
#include "services/capability/capability_state.h"
#include "services/capability/install_package.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

namespace {

using Metadata = std::map<std::string, std::string>;

// Invalid UTF-8 is replaced before trimming, so metadata values and numbers are always valid text.
std::string trimmed(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  return std::string(trim_unicode(valid));
}

// The trimmed value of `key`, when present and not blank.
std::optional<std::string> metadata_text(const Metadata& metadata, std::string_view key) {
  // The map's key type is std::string, so the view is copied for the lookup.
  const auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  std::string value = trimmed(it->second);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> metadata_number(const Metadata& metadata, std::string_view key) {
  const auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return parse_binding_number(it->second);
}

// A directory as stored, when it is not blank.
std::optional<std::string> root_of(const std::string& stored) {
  // The blank test uses a trimmed copy, but the stored text is returned as it is, with any
  // surrounding whitespace reaching argv and the environment.
  if (trimmed(stored).empty()) return std::nullopt;
  return stored;
}

// The most recent activated install of the capability on the node; among equal recencies the
// last one met wins.
std::optional<CapabilityInstall> latest_activated_install(const RuntimeState& state,
                                                          const std::string& node_id,
                                                          const std::string& capability_name) {
  // Every id the index lists is re-checked below, and entries that are missing, belong elsewhere
  // or are not activated are skipped.
  const auto ids = state.capability->install_index.get({node_id, capability_name});
  if (!ids) return std::nullopt;
  std::optional<CapabilityInstall> best;
  std::int64_t best_recency = 0;
  for (const std::string& id : *ids) {
    auto install = state.capability->installs.get(id);
    if (!install || install->node_id != node_id || install->ability_name != capability_name ||
        install->state != kInstallActivated) {
      continue;
    }
    // The later of the two times. For example, installed at 1000 and activated at 1500 gives a
    // recency of 1500.
    const std::int64_t recency =
        std::max(install->installed_at_unix_ms, install->activated_at_unix_ms);
    // The >= makes a later entry with equal recency replace the earlier one. best_recency is
    // compared only once best is set.
    if (!best || recency >= best_recency) {
      best_recency = recency;
      best = std::move(install);
    }
  }
  return best;
}

bool session_bridge_node_ready(const RuntimeState& state, const std::string& node_id) {
  return state.control_plane->nodes.with_entry_read(node_id, [](const NodeRecord* record) {
    // An unknown node or an offline one never takes work.
    if (record == nullptr || !record->node.online()) return false;
    const std::int32_t node_state = record->node.state();
    return node_state_takes_work(node_state);
  });
}

}  // namespace

std::optional<std::uint64_t> parse_binding_number(std::string_view value) {
  const std::string text = trimmed(value);
  return parse_unsigned_decimal(text);
}

BindingResolution resolve_execution_binding(const RuntimeState& state, const std::string& node_id,
                                            const std::string& capability_name) {
  const auto install = latest_activated_install(state, node_id, capability_name);
  if (!install) {
    // The fallback applies only without an activated install. An installed "session_bridge"
    // follows its package metadata instead.
    if (capability_name == kSessionBridgeHandler && session_bridge_node_ready(state, node_id)) {
      ExecutionBinding builtin;
      builtin.handler = std::string(kSessionBridgeHandler);
      return builtin;
    }
    return Unbound{};
  }
  const auto package = capability::find_install_package(state, *install);
  if (!package) {
    return BindingError{
        "QUOR_CAPABILITY_BINDING_INVALID",
        "activated install " + install->install_id + " has invalid package binding"};
  }
  ExecutionBinding binding;
  binding.handler = metadata_text(package->metadata, kHandlerKey);
  binding.command = metadata_text(package->metadata, kCommandKey);
  // A package with neither key is Unbound, not an error.
  if (!binding.handler && !binding.command) return Unbound{};
  // An unparsable value keeps the default of 10000. Parsed values are clamped, so "50" becomes 100
  // and "999999" becomes 120000.
  if (const auto ms = metadata_number(package->metadata, kTimeoutKey)) {
    binding.timeout_ms = std::clamp(*ms, kMinTimeoutMs, kMaxTimeoutMs);
  }
  const auto stream_ms = metadata_number(package->metadata, kStreamTimeoutKey);
  // Without its own key, the stream limit copies the already clamped timeout_ms, so a timeout "50"
  // gives both limits 100.
  binding.stream_timeout_ms =
      stream_ms ? std::clamp(*stream_ms, kMinTimeoutMs, kMaxStreamTimeoutMs) : binding.timeout_ms;
  binding.ability_root = root_of(install->ability_root);
  binding.ability_source_root = root_of(install->ability_source_root);
  binding.ability_package_root = root_of(install->ability_package_root);
  return binding;
}

}  // namespace quor::runtime::execution
