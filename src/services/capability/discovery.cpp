// QueryCapabilities, ResolveCapability and ListNodeCapabilities. The install registry is walked
// first and the nodes of the installs found are looked up afterwards, so that no install shard is
// held while the node registry is read.

#include "services/capability/discovery.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor/v1/capability.pb.h"
#include "services/capability/capability_state.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane_state.h"
#include "services/control_plane/node_support.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

// Used when a resolve asks for no trust level: below it a node is not trusted with calls.
constexpr std::int32_t kDefaultMinTrustLevel = 2;

// True when every wanted tag appears in `tags`, so an empty request matches every install. Each
// wanted tag is a linear search, so the cost is wanted times tags.
bool has_every_tag(const std::vector<std::string>& tags,
                   const google::protobuf::RepeatedPtrField<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&tags](const std::string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  });
}

// Whether the node is registered and carries every label of the selector with an equal value.
bool node_matches_labels(const RuntimeState& st, const std::string& node_id,
                         const google::protobuf::Map<std::string, std::string>& selector) {
  // A node with no labels fails even an empty selector; the query handler skips this test when the
  // selector is empty.
  return st.control_plane->nodes.with_entry_read(node_id, [&selector](const NodeRecord* record) {
    if (record == nullptr || record->node.labels().empty()) return false;
    const auto& labels = record->node.labels();
    // Values compare exactly: a selector entry with an empty value still needs the label present,
    // with an empty value.
    return std::all_of(selector.begin(), selector.end(), [&labels](const auto& entry) {
      const auto it = labels.find(entry.first);
      return it != labels.end() && it->second == entry.second;
    });
  });
}

// Whether the node is registered, in probation or healthy, and trusted at least `min_trust`.
bool node_can_serve(const RuntimeState& st, const std::string& node_id, std::int32_t min_trust) {
  // Both the trust threshold and the state test must pass; an unregistered node never qualifies.
  return st.control_plane->nodes.with_entry_read(node_id, [min_trust](const NodeRecord* record) {
    if (record == nullptr) return false;
    const std::int32_t state = record->node.state();
    return record->node.trust_level() >= min_trust && node_state_takes_work(state);
  });
}

// Answers `test(node_id)` once per node, however many installs share it.
template <typename Test>
class PerNode {
 public:
  // The test is stored by value; its cache lives only as long as this object, one per handler
  // call.
  explicit PerNode(Test test) : test_(std::move(test)) {}
  bool operator()(const std::string& node_id) {
    // The entry is inserted as false and the test runs only on a fresh insert. Each node is
    // therefore looked up once, and its first answer stands for the rest of the request even if
    // the node changes meanwhile.
    auto [it, fresh] = answers_.try_emplace(node_id, false);
    if (fresh) it->second = test_(node_id);
    return it->second;
  }

 private:
  Test test_;
  std::unordered_map<std::string, bool> answers_;
};

}  // namespace

// Examples: "db.*" matches "db.read" and "db." itself; "db" matches only "db"; "d*b" matches only
// the literal "d*b".
bool capability_name_matches(std::string_view pattern, std::string_view name) {
  // Checked before the trailing-star rule, which for "*" would also match everything through an
  // empty prefix.
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

asio::awaitable<Outcome<v1::QueryCapabilitiesResponse>> handle_query_capabilities(
    const RuntimeContext& ctx, v1::QueryCapabilitiesRequest request, OperationContext& call) {
  const RuntimeState& st = *ctx.state;
  v1::QueryCapabilitiesResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;

  std::vector<v1::CapabilityQueryEntry> found;
  // First pass, under the install walk: tenant, name pattern and tags are all install fields, so
  // entries are built here and only the node-dependent label test waits.
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& install) {
    if (install.tenant_id != opening.tenant ||
        !capability_name_matches(request.name_pattern(), install.ability_name) ||
        !has_every_tag(install.tags, request.tags())) {
      return;
    }
    v1::CapabilityQueryEntry& entry = found.emplace_back();
    entry.set_ability_id(install.ability_id);
    entry.set_ability_name(install.ability_name);
    entry.set_version(install.version);
    entry.set_node_id(install.node_id);
    // The install state is copied as its number.
    entry.set_state(static_cast<std::int32_t>(install.state));
    for (const auto& tag : install.tags) entry.add_tags(tag);
  });

  const auto& selector = request.label_selector();
  PerNode labelled(
      [&](const std::string& node_id) { return node_matches_labels(st, node_id, selector); });
  for (auto& entry : found) {
    // With no selector the node is not looked up, so installs on unregistered nodes are listed
    // too.
    if (selector.empty() || labelled(entry.node_id())) {
      *reply.add_capabilities() = std::move(entry);
    }
  }
  co_return reply;
}

asio::awaitable<Outcome<v1::ResolveCapabilityResponse>> handle_resolve_capability(
    const RuntimeContext& ctx, v1::ResolveCapabilityRequest request, OperationContext& call) {
  const RuntimeState& st = *ctx.state;
  v1::ResolveCapabilityResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  // Zero means unset and becomes 2; any other value, negative included, is used as given. For
  // example, 5 demands trust 5, and -1 admits every trust level.
  const std::int32_t min_trust =
      request.min_trust_level() == 0 ? kDefaultMinTrustLevel : request.min_trust_level();

  struct Candidate {
    std::string install_id, node_id, version;
  };
  std::vector<Candidate> candidates;
  // The name must match exactly here, not by the query's pattern rule; only activated installs of
  // the caller's tenant qualify.
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& install) {
    if (install.ability_name == request.ability_name() && install.state == kInstallActivated &&
        install.tenant_id == opening.tenant) {
      candidates.push_back({install.install_id, install.node_id, install.version});
    }
  });

  PerNode serving(
      [&](const std::string& node_id) { return node_can_serve(st, node_id, min_trust); });
  // The first candidate in walk order whose node can serve wins; the rest are not examined.
  for (auto& candidate : candidates) {
    if (!serving(candidate.node_id)) continue;
    // Moving out is fine since the loop returns right after.
    reply.set_node_id(std::move(candidate.node_id));
    reply.set_install_id(std::move(candidate.install_id));
    reply.set_version(std::move(candidate.version));
    // The same text for a node in probation.
    reply.set_reason("activated capability found on healthy node");
    co_return reply;
  }
  *reply.mutable_error() =
      error_new("QUOR_CAPABILITY_NOT_RESOLVED", "no active capability matched", true);
  co_return reply;
}

asio::awaitable<Outcome<v1::ListNodeCapabilitiesResponse>> handle_list_node_capabilities(
    const RuntimeContext& ctx, v1::ListNodeCapabilitiesRequest request, OperationContext& call) {
  const RuntimeState& st = *ctx.state;
  v1::ListNodeCapabilitiesResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;
  const std::string& node_id = request.node_id();
  // Only a node registered to another tenant refuses; an unknown node proceeds, and its listing
  // still shows only the caller's installs, filtered below.
  const auto node_tenant = control_plane::node_tenant_of(st, node_id);
  if (node_tenant && *node_tenant != opening.tenant) {
    *reply.mutable_error() = error_tenant_scope();
    co_return reply;
  }

  const auto& states = request.filter_states();
  // The repeated field holds 64-bit values, so the stored state is widened before the search; an
  // empty filter accepts every state.
  auto wanted_state = [&states](std::uint32_t state) {
    return states.empty() || std::find(states.begin(), states.end(),
                                       static_cast<std::int64_t>(state)) != states.end();
  };
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& install) {
    // Node and tenant must both match, so another tenant's installs under the same node id are
    // never shown.
    if (install.node_id != node_id || install.tenant_id != opening.tenant ||
        !wanted_state(install.state)) {
      return;
    }
    v1::NodeCapabilityEntry& entry = *reply.add_capabilities();
    entry.set_install_id(install.install_id);
    entry.set_ability_id(install.ability_id);
    entry.set_ability_name(install.ability_name);
    entry.set_version(install.version);
    entry.set_state(static_cast<std::int32_t>(install.state));
    entry.set_installed_at_unix_ms(install.installed_at_unix_ms);
    entry.set_activated_at_unix_ms(install.activated_at_unix_ms);
  });
  co_return reply;
}

}  // namespace quor::runtime::capability
