#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/expected.h"
#include "records/record.h"

// The work of the protocol invocation export between the session lookup and the raw call: the
// catalog entry a request names, and the raw call request its shape calls for.
namespace quor::bridge::protocol {

struct ProtocolCatalogEntry {
  std::string service;
  std::string rpc;
  std::string path;
  std::string shape;
  std::string proto;
};

// The entry named by the trimmed path alone when one is given, else by service and rpc (exact,
// case-sensitive); the first match in catalog order wins.
Expected<ProtocolCatalogEntry> resolve_catalog_entry(
    const std::vector<ProtocolCatalogEntry>& catalog, const records::Record& request);

enum class RawShape { unary, server_stream, client_stream, bidi_stream };

// One raw call: its shape and its request record (RawCallRequest for the unary and
// server-streaming shapes, RawClientStreamCallRequest or RawBidiStreamCallRequest otherwise),
// always aimed at the entry's path. Fields the shape does not use are dropped unchecked.
struct RawCallPlan {
  RawShape shape;
  records::Record request;
};

Expected<RawCallPlan> plan_raw_call(const ProtocolCatalogEntry& entry,
                                    const records::Record& request);

// Sets the entry's five texts on an answer object, replacing keys of the same names.
nlohmann::json annotate_with_catalog_entry(nlohmann::json value, const ProtocolCatalogEntry& entry);

}  // namespace quor::bridge::protocol
