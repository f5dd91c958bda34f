#include "services/control_plane/placement.h"

#include <algorithm>
#include <cstdio>

#include "services/capability/capability_state.h"
#include "services/control_plane/control_plane_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::control_plane {

namespace {

constexpr double kTieEpsilon = 1e-9;

std::int32_t effective_strategy(std::int32_t strategy) {
  return strategy >= 1 && strategy <= 5 ? strategy : 3;
}

double strategy_bias(std::int32_t strategy) {
  switch (strategy) {
    case 1:
      return 0.0375;
    case 2:
      return 0.0225;
    case 4:
      return -0.003;
    case 5:
      return 0.0;
    default:
      return 0.0075;
  }
}

template <typename List>
bool contains(const List& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.2f", v);
  return buf;
}

bool has_tagged_active_install(const RuntimeState& st, const std::string& node_id,
                               const std::vector<std::string>& tags) {
  bool found = false;
  st.capability->installs.for_each_read([&](const std::string&, const CapabilityInstall& install) {
    if (found || install.node_id != node_id || install.state != kInstallActivated) return;
    found = std::all_of(tags.begin(), tags.end(),
                        [&](const std::string& tag) { return contains(install.tags, tag); });
  });
  return found;
}

struct Candidate {
  v1::NodeDescriptor node;
  double composite = 0, load = 0, trust = 0, affinity = 0, latency = 0;
};

Candidate score(const v1::NodeDescriptor& n, const PlacementRequest& req, double bias) {
  Candidate c;
  c.node = n;
  double queue = 0, cpu = 0;
  if (n.has_resources()) {
    queue = std::clamp(static_cast<double>(n.resources().queue_depth()) / 100.0, 0.0, 1.0);
    cpu = std::clamp(n.resources().cpu_usage(), 0.0, 1.0);
  }
  c.load = std::clamp(1.0 - (0.4 * cpu + 0.6 * queue), 0.0, 1.0);
  c.trust = n.trust_level() <= 5 ? static_cast<double>(n.trust_level()) / 5.0 : 0.0;
  if (!req.function_name.empty() && contains(n.functions(), req.function_name)) {
    c.affinity = 1.0;
  } else if (!req.ability_name.empty() && contains(n.abilities(), req.ability_name)) {
    c.affinity = 0.9;
  } else {
    c.affinity = 0.6;
  }
  c.latency = std::clamp(1.0 - queue, 0.0, 1.0);
  c.composite = std::clamp(
      ((0.25 * c.trust + 0.45 * c.load) + 0.2 * c.affinity) + 0.1 * c.latency + bias, 0.0, 1.0);
  return c;
}

bool better(const Candidate& candidate, const Candidate& best) {
  const double diff = candidate.composite - best.composite;
  if (diff > kTieEpsilon) return true;
  return diff >= -kTieEpsilon && candidate.node.node_id() < best.node.node_id();
}

PlacementDecision decision(v1::NodeDescriptor node, double composite, double load, double trust,
                           double affinity, double latency, std::string reason,
                           std::string scheduling_reason) {
  PlacementDecision d;
  d.node_id = node.node_id();
  d.score.set_node_id(d.node_id);
  d.score.set_composite_score(composite);
  d.score.set_load_score(load);
  d.score.set_trust_score(trust);
  d.score.set_affinity_score(affinity);
  d.score.set_latency_score(latency);
  d.score.set_reason(std::move(reason));
  d.scheduling_reason = std::move(scheduling_reason);
  d.node = std::move(node);
  return d;
}

}  // namespace

bool is_capability_active_on_node(const RuntimeState& st, const std::string& node_id,
                                  const std::string& ability_name) {
  const auto ids = st.capability->install_index.get({node_id, ability_name});
  if (!ids) return true;
  return std::any_of(ids->begin(), ids->end(), [&](const std::string& id) {
    return st.capability->installs.with_entry_read(id, [](const CapabilityInstall* install) {
      return install != nullptr && install->state == kInstallActivated;
    });
  });
}

std::optional<PlacementDecision> select_node(const RuntimeState& st, const PlacementRequest& req) {
  const std::int32_t strategy = effective_strategy(req.strategy);
  const std::string priority = std::to_string(strategy);

  if (!req.node_id.empty()) {
    auto node = st.control_plane->nodes.with_entry_read(
        req.node_id, [&](const NodeRecord* r) -> std::optional<v1::NodeDescriptor> {
          if (r == nullptr) return std::nullopt;
          const auto& n = r->node;
          if (!req.tenant_id.empty() && n.tenant_id() != req.tenant_id) return std::nullopt;
          if (!node_state_takes_work(n.state()) || n.trust_level() < req.min_trust_level) {
            return std::nullopt;
          }
          return n;
        });
    if (!node) return std::nullopt;
    if (!req.ability_name.empty() &&
        !is_capability_active_on_node(st, req.node_id, req.ability_name)) {
      return std::nullopt;
    }
    return decision(std::move(*node), 1.0, 1.0, 1.0, 1.0, 1.0,
                    "direct routing, priority=" + priority, "strategy=direct,priority=" + priority);
  }

  // Filters that read only the node run during the walk; those that read other registries run
  // afterwards, so that no two registries are locked at once.
  std::vector<v1::NodeDescriptor> eligible;
  st.control_plane->nodes.for_each_read([&](const std::string&, const NodeRecord& r) {
    const auto& n = r.node;
    if (!req.tenant_id.empty() && n.tenant_id() != req.tenant_id) return;
    if (!node_state_takes_work(n.state()) || n.trust_level() < req.min_trust_level) return;
    if (!req.ability_name.empty() && !contains(n.abilities(), req.ability_name)) return;
    if (!req.function_name.empty() && !contains(n.functions(), req.function_name)) return;
    eligible.push_back(n);
  });

  const double bias = strategy_bias(strategy);
  std::optional<Candidate> best;
  for (const auto& n : eligible) {
    if (!req.ability_name.empty() &&
        !is_capability_active_on_node(st, n.node_id(), req.ability_name)) {
      continue;
    }
    if (!req.required_tags.empty() &&
        !has_tagged_active_install(st, n.node_id(), req.required_tags)) {
      continue;
    }
    Candidate c = score(n, req, bias);
    if (!best || better(c, *best)) best = std::move(c);
  }
  if (!best) return std::nullopt;
  std::string reason = "load=" + two_decimals(best->load) + ",trust=" + two_decimals(best->trust) +
                       ",affinity=" + two_decimals(best->affinity) +
                       ",latency=" + two_decimals(best->latency) + ",priority=" + priority;
  return decision(std::move(best->node), best->composite, best->load, best->trust, best->affinity,
                  best->latency, reason, reason);
}

}  // namespace quor::runtime::control_plane
