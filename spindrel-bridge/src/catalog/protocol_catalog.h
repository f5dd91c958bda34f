#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quor::bridge::catalog {

// One quor.v1 method as the bridge offers it to hosts.
struct ProtocolCatalogEntry {
  std::string service;
  std::string rpc;
  std::string path;
  std::string shape;  // unary, server_stream, client_stream or bidi_stream
  std::string proto;
};

// The embedded protocol_catalog.json, exactly as checked in.
std::string_view embedded_protocol_catalog();

// The parsed catalog in catalog order, parsed once on first use and never changed after.
// A broken embedded text is a fault ("protocol_catalog.json must be valid JSON").
const std::vector<ProtocolCatalogEntry>& load_protocol_catalog();

nlohmann::json entry_json(const ProtocolCatalogEntry& entry);

// {"count", "ok", "rpcs"}: the answer of the catalog export.
nlohmann::json protocol_catalog_answer();

// The bridge's self-description, with "ok": true.
nlohmann::json protocol_coverage();

}  // namespace quor::bridge::catalog
