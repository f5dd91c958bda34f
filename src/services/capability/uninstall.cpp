// UninstallCapability.

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "quor/console_logger.h"
#include "runtime/audit.h"
#include "services/capability/ability_root_lock.h"
#include "services/capability/capability_events.h"
#include "services/capability/capability_state.h"
#include "services/capability/install_transitions.h"
#include "services/capability/installs.h"
#include "services/capability/package_materialise.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/node_support.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

namespace fs = std::filesystem;

// Records which check refused the removal, so the error can be chosen after remove_install_if
// returns.
enum class Refusal { none, node_mismatch, other_tenant, activated };

// Removes the install when it lies on `node_id`, belongs to `tenant` and is not activated; the
// checks and the removal are one step, so an activation racing the call cannot slip between.
std::variant<CapabilityInstall, v1::Error> take_install(RuntimeState& state,
                                                        const std::string& install_id,
                                                        const std::string& node_id,
                                                        const std::string& tenant) {
  Refusal refusal = Refusal::none;
  // The checks run in order: an install on another node reports a node mismatch even when its
  // tenant also differs, and the activated state is judged only for the caller's own install.
  auto removable = [&](const CapabilityInstall& install) {
    if (install.node_id != node_id) {
      refusal = Refusal::node_mismatch;
    } else if (install.tenant_id != tenant) {
      refusal = Refusal::other_tenant;
    } else if (install.state == kInstallActivated) {
      refusal = Refusal::activated;
    }
    return refusal == Refusal::none;
  };
  // When the install is absent the predicate never sets a refusal, which leads to the not-found
  // error below.
  std::optional<CapabilityInstall> removed = remove_install_if(state, install_id, removable);
  if (removed) return std::move(*removed);
  switch (refusal) {
    case Refusal::node_mismatch:
      return install_node_mismatch();
    case Refusal::other_tenant:
      return error_tenant_scope();
    case Refusal::activated:
      return error_new(kCodeInvalidTransition,
                       "cannot uninstall an activated capability; deactivate first", false);
    case Refusal::none:
      break;
  }
  // Reached only with no removal and no refusal, meaning the id was not present.
  return install_not_found();
}

// Scans installs of every state and tenant. It is called after the removal, so the removed install
// no longer counts.
bool root_is_shared(const RuntimeState& state, const std::string& ability_root) {
  bool shared = false;
  state.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& i) {
    if (i.ability_root == ability_root) shared = true;
  });
  return shared;
}

// `unsafe` means the path lay outside the install root; `failure` carries the removal's error
// text.
struct Cleanup {
  bool unsafe = false;
  std::optional<std::string> failure{};
};

// Blocking. Only a directory strictly inside the install root is ever removed.
Cleanup clean_ability_root(const fs::path& ability_root, const fs::path& install_root) {
  // Strictly inside means neither the install root itself nor anything outside it.
  if (!is_strictly_inside_root(ability_root, install_root)) return {.unsafe = true};
  return {.failure = remove_dir_if_present(ability_root, "failed to cleanup ability package root")};
}

// The paths are taken by value so they live in the coroutine frame while it runs on the blocking
// pool.
asio::awaitable<Cleanup> cleanup_job(fs::path ability_root, fs::path install_root) {
  co_return clean_ability_root(ability_root, install_root);
}

// Removes the install's ability root on the blocking pool; every problem ends as a warning.
asio::awaitable<void> clean_up(const RuntimeContext& ctx, std::string ability_root) {
  Cleanup cleanup;
  bool task_failed = false;
  // An exception from the spawned job comes back at the co_await and is turned into a warning
  // below.
  try {
    auto job = asio::co_spawn(ctx.blocking,
                              cleanup_job(fs::path(ability_root), ctx.state->ability_install_root),
                              asio::use_awaitable);
    cleanup = co_await std::move(job);
  } catch (const std::exception&) {
    task_failed = true;
  }
  // Nothing is thrown or returned to the caller, because the install is already removed by the
  // time cleanup runs.
  if (task_failed) {
    QUOR_LOG_WARN(kLifecycleLogTarget, "failed to cleanup ability package root " + ability_root +
                                           ": background task failed");
  } else if (cleanup.unsafe) {
    QUOR_LOG_WARN(kLifecycleLogTarget,
                  "skip unsafe ability cleanup path outside install root: " + ability_root);
  } else if (cleanup.failure) {
    QUOR_LOG_WARN(kLifecycleLogTarget, *cleanup.failure);
  }
}

std::string audit_detail(const std::string& ability_name, const std::string& install_id) {
  return control_plane::detail_json({{"ability", ability_name}, {"install_id", install_id}});
}

CapabilityEvent uninstalled_event(const CapabilityInstall& removed, const std::string& node_id,
                                  const std::string& install_id) {
  CapabilityEvent event;
  event.event_type = "ability.uninstalled";
  event.node_id = node_id;
  event.ability_name = removed.ability_name;
  event.version = removed.version;
  // The event reports the revoked state, with the state held before removal kept in
  // previous_state.
  event.state = kInstallRevoked;
  event.detail = control_plane::detail_json({{"install_id", install_id}});
  event.install_id = install_id;
  event.previous_state = removed.state;
  return event;
}

}  // namespace

asio::awaitable<Outcome<v1::UninstallCapabilityResponse>> handle_uninstall_capability(
    const RuntimeContext& ctx, v1::UninstallCapabilityRequest request, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::UninstallCapabilityResponse reply;
  // If opening fails, the reply is returned as open_call left it, and nothing is removed.
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  // Read once before any suspension, so the published event carries the time the call began.
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::string& node_id = request.node_id();
  const std::string& install_id = request.install_id();

  // The registry entry goes first; the tree, index and node ability are touched only after a
  // successful removal.
  auto taken = take_install(st, install_id, node_id, opening.tenant);
  if (auto* error = std::get_if<v1::Error>(&taken)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  const CapabilityInstall removed = std::get<CapabilityInstall>(std::move(taken));

  // An empty root means there is no tree on disk to clean.
  if (!removed.ability_root.empty()) {
    // An install of the same package on this node may be reusing the tree right now: take the
    // root's turn so that the tree is never removed under it.
    AbilityRootLock turn = co_await lock_ability_root(*st.capability, removed.ability_root);
    if (!root_is_shared(st, removed.ability_root)) co_await clean_up(ctx, removed.ability_root);
  }
  // The index keeps an entry under (node, name) exactly while an install of it remains there,
  // whatever its state.
  if (!st.capability->install_index.contains({node_id, removed.ability_name})) {
    // With two installs named "x" on a node, removing one keeps the node's ability; removing the
    // last drops it.
    remove_node_ability(st, node_id, removed.ability_name);
  }

  std::string detail = audit_detail(removed.ability_name, install_id);
  // The audit record uses the removed install's tenant and is written before the event is
  // published.
  co_await audit_append(ctx, reply.header().request_id(), removed.tenant_id, node_id,
                        "ability.uninstalled", "success", std::move(detail));
  publish_capability_event(ctx, uninstalled_event(removed, node_id, install_id), now);
  co_return reply;
}

}  // namespace quor::runtime::capability
