#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog/protocol_catalog.h"
#include "common/expected.h"

namespace quor::bridge {

struct BridgeSession;

namespace records {
class Record;
}

namespace catalog {

std::vector<std::string> single_chunk_list(std::string text);

// Sets service, rpc, shape, proto and path of the entry on an object; other values pass.
nlohmann::json annotate_with_catalog_entry(nlohmann::json value, const ProtocolCatalogEntry& entry);

// Finds the catalog entry a ProtocolInvokeRequest names (by path, else by service and rpc),
// calls it with the raw call of its shape and labels the answer with the entry.
Expected<nlohmann::json> invoke_protocol(const BridgeSession& session,
                                         const records::Record& request);

}  // namespace catalog
}  // namespace quor::bridge
