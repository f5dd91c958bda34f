// WatchStateChanges: a tenant follows the state changes of its resources.

#include <algorithm>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/capability/capability_state.h"
#include "services/common/opening.h"
#include "services/common/watch.h"
#include "services/control_plane/node_support.h"
#include "services/invocation/invocation_state.h"
#include "services/mission/mission_state.h"
#include "services/state_sync/state_sync.h"
#include "state/runtime_state.h"

namespace quor::runtime::state_sync {

namespace {

// The tenant that owns the change's resource, looked up at delivery time.
std::optional<std::string> owner_of(const RuntimeState& st,
                                    const v1::WatchStateChangesResponse& change) {
  // The category picks the registry the resource id is looked up in; an unknown category has no
  // owner, so such a change reaches no watcher unless it names a tenant.
  const std::string& kind = change.category();
  const std::string& id = change.resource_id();
  if (kind == "invocation") {
    return st.invocation->invocations.with_entry_read(
        id, [](const InvocationRecord* r) -> std::optional<std::string> {
          if (r == nullptr) return std::nullopt;
          return r->tenant_id;
        });
  }
  if (kind == "ability") {
    auto install_tenant = st.capability->installs.with_entry_read(
        id, [](const CapabilityInstall* i) -> std::optional<std::string> {
          if (i == nullptr) return std::nullopt;
          return i->tenant_id;
        });
    // An ability change's id may name an install or a node; the install registry is tried first
    // and the node's tenant is the fallback.
    if (install_tenant) return install_tenant;
    return control_plane::node_tenant_of(st, id);
  }
  if (kind == "mission") {
    return st.mission->missions.with_entry_read(id, [](const Mission* m) -> std::optional<std::string> {
      if (m == nullptr) return std::nullopt;
      return m->tenant_id;
    });
  }
  if (kind == "node") return control_plane::node_tenant_of(st, id);
  return std::nullopt;
}

}  // namespace

asio::awaitable<Status> handle_watch_state_changes(
    const RuntimeContext& ctx, v1::WatchStateChangesRequest req, OperationContext& call,
    ServerSink<v1::WatchStateChangesResponse>& sink) {
  const Opening opening = open_stream(ctx, envelope_of(req), call, Gate::tenant);
  if (!opening.ok()) co_return stream_refusal();
  std::shared_ptr<RuntimeState> st = ctx.state;
  const auto& categories = req.categories();
  // Runs for each delivered change and reads the registries at that moment; a resource already
  // removed has no owner, so its change is not sent.
  auto keep = [&](const v1::WatchStateChangesResponse& change) {
    // A tenant named by the publisher decides alone.
    const auto& attributes = change.attributes();
    if (const auto it = attributes.find("tenant_id"); it != attributes.end()) {
      if (it->second != opening.tenant) return false;
    } else {
      const auto owner = owner_of(*st, change);
      if (!owner || *owner != opening.tenant) return false;
    }
    // An empty category list keeps every category; otherwise the change's category must be listed
    // exactly.
    return categories.empty() ||
           std::find(categories.begin(), categories.end(), change.category()) != categories.end();
  };
  // forward_broadcast passes each received change through keep until the stream ends; st is held
  // as a shared pointer so the state outlives every call of keep.
  co_return co_await forward_broadcast<v1::WatchStateChangesResponse>(
      st->state_changes_tx->subscribe(), call, sink, keep);
}

}  // namespace quor::runtime::state_sync
