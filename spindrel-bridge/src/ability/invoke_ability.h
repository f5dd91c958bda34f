#pragma once

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace quor::bridge {

struct BridgeSession;

namespace records {
class Record;
}

// Invokes the ability a resource URI names (AbilityInvokeRequest) with a signed envelope, as one
// raw unary call to /quor.v1.Invocation/Invoke, and answers with the invocation's result.
Expected<nlohmann::json> invoke_ability(const BridgeSession& session,
                                        const records::Record& request);

}  // namespace quor::bridge
