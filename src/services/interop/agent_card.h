#pragma once
// The agent card of a node: the card it registered with (or a default one made from its
// identity), its skills replaced by those of the activated installs on it.

#include <optional>

#include "quor/v1/control.pb.h"
#include "services/control_plane/control_plane_state.h"

namespace quor::runtime {

struct RuntimeState;

namespace interop {

// Nothing when the node registered without a card and no activated install on it exposes a
// skill. A node that is no longer placeable keeps its stored card with no skills.
std::optional<v1::A2aAgentCard> build_a2a_agent_card(const RuntimeState& state,
                                                     const NodeRecord& node);

}  // namespace interop
}  // namespace quor::runtime
