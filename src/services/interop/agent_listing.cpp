// ListA2AAgents and GetA2AAgentCard: the placeable nodes of the caller's tenant that have a card.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane_state.h"
#include "services/interop/agent_card.h"
#include "services/interop/interop.h"
#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

// A node is placeable only when it is online and its state takes work; both the listing and the
// single lookup filter on this.
bool placeable(const v1::NodeDescriptor& node) {
  return node.online() && node_state_takes_work(node.state());
}

// The current registry entry of the node when it is a placeable node of `tenant`.
std::optional<NodeRecord> tenant_node(const RuntimeState& state, const std::string& node_id,
                                      const std::string& tenant) {
  return state.control_plane->nodes.with_entry_read(
      node_id, [&tenant](const NodeRecord* record) -> std::optional<NodeRecord> {
        // The record is copied out inside the read, so the caller works on that copy afterwards.
        if (record == nullptr || record->node.tenant_id() != tenant || !placeable(record->node)) {
          return std::nullopt;
        }
        return *record;
      });
}

// Every required tag is a tag of some skill on the card.
bool card_offers_tags(const v1::A2aAgentCard& card,
                      const google::protobuf::RepeatedPtrField<std::string>& required) {
  // An empty required list passes every card, since all_of over nothing is true; a card without
  // skills fails any nonempty list.
  return std::all_of(required.begin(), required.end(), [&card](const std::string& tag) {
    return std::any_of(
        card.skills().begin(), card.skills().end(), [&tag](const v1::A2aSkillSpec& skill) {
          return std::find(skill.tags().begin(), skill.tags().end(), tag) != skill.tags().end();
        });
  });
}

v1::A2aAgentEntry agent_entry(const NodeRecord& record, v1::A2aAgentCard card) {
  v1::A2aAgentEntry entry;
  entry.set_node_id(record.node.node_id());
  *entry.mutable_card() = std::move(card);
  entry.set_node_state(record.node.state());
  entry.set_trust_level(record.node.trust_level());
  if (record.node.has_device()) *entry.mutable_device() = record.node.device();
  return entry;
}

}  // namespace

asio::awaitable<Outcome<v1::ListA2aAgentsResponse>> handle_list_a2a_agents(
    const RuntimeContext& ctx, v1::ListA2aAgentsRequest request, OperationContext& call) {
  v1::ListA2aAgentsResponse reply;
  // A bad page token is reported before the tenant.
  std::uint64_t offset = 0;
  // The page token is a decimal offset into the sorted list; a blank or whitespace-only token
  // means offset 0.
  const std::string_view token = trim_unicode(request.page_token());
  if (!token.empty()) {
    const auto parsed = parse_unsigned_decimal(token);
    if (!parsed) {
      // The call is opened with no gate, so a bad page token is reported even to a caller the
      // tenant gate would refuse.
      open_call(ctx, request, call, reply, Gate::none);
      *reply.mutable_error() = error_new("QUOR_INVALID_PAGE_TOKEN",
                                         "page_token must be an unsigned integer offset", false);
      co_return reply;
    }
    offset = *parsed;
  }
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return reply;

  // Ids are gathered first. Each node is then read again through tenant_node, which applies the
  // tenant and placeability checks to its current entry.
  std::vector<std::string> node_ids;
  ctx.state->control_plane->nodes.for_each_read(
      [&](const std::string& id, const NodeRecord& record) {
        if (record.node.tenant_id() == opening.tenant) node_ids.push_back(id);
      });
  std::vector<v1::A2aAgentEntry> entries;
  for (const std::string& id : node_ids) {
    const auto record = tenant_node(*ctx.state, id, opening.tenant);
    if (!record) continue;
    if (!request.owner_id().empty() && record->node.owner_id() != request.owner_id()) continue;
    auto card = build_a2a_agent_card(*ctx.state, *record);
    if (!card || !card_offers_tags(*card, request.tags())) continue;
    entries.push_back(agent_entry(*record, std::move(*card)));
  }
  // Sorting by node id gives pages a fixed order, so an offset from one call points to the same
  // position in the next while the set is unchanged.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const v1::A2aAgentEntry& a, const v1::A2aAgentEntry& b) {
                     return a.node_id() < b.node_id();
                   });

  const std::uint64_t total = entries.size();
  if (offset >= total) co_return reply;
  std::uint64_t end = total;
  // A limit of zero or less returns everything from the offset. Example: with 5 entries, offset 2
  // and limit 2, end is 4 and the next page token is "4"; an offset of 5 or more returns an empty
  // page with no token.
  if (request.limit() > 0 && total - offset > static_cast<std::uint64_t>(request.limit())) {
    end = offset + static_cast<std::uint64_t>(request.limit());
  }
  for (std::uint64_t i = offset; i < end; ++i) *reply.add_agents() = std::move(entries[i]);
  if (end < total) reply.set_next_page_token(std::to_string(end));
  co_return reply;
}

asio::awaitable<Outcome<v1::GetA2aAgentCardResponse>> handle_get_a2a_agent_card(
    const RuntimeContext& ctx, v1::GetA2aAgentCardRequest request, OperationContext& call) {
  v1::GetA2aAgentCardResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (opening.ok()) {
    if (const auto record = tenant_node(*ctx.state, request.node_id(), opening.tenant)) {
      if (auto card = build_a2a_agent_card(*ctx.state, *record)) {
        *reply.mutable_card() = std::move(*card);
        reply.set_node_id(record->node.node_id());
        reply.set_node_state(record->node.state());
        co_return reply;
      }
    }
    *reply.mutable_error() = error_new("QUOR_A2A_AGENT_NOT_FOUND", "a2a agent not found", false);
  }
  // A failed opening and a missing node or card both end here: the requested id is echoed back
  // with the removed state.
  reply.set_node_id(request.node_id());
  reply.set_node_state(kNodeRemoved);
  co_return reply;
}

}  // namespace quor::runtime::interop
