/*
 * Parses the embedded protocol catalog once into entries and renders them as JSON for the catalog
 * export.
 */
#include "catalog/protocol_catalog.h"

#include <stdexcept>

#include "common/result_envelope.h"
#include "records/request_reader.h"
#include "records/request_records.h"

namespace quor::bridge::catalog {
namespace {

std::vector<ProtocolCatalogEntry> parse_catalog() {
  auto records =
      records::parse_record_list(records::kProtocolCatalogEntry, embedded_protocol_catalog());
  // If this throws during the static initialization below, the static stays uninitialized and the
  // next call parses again.
  if (!records.ok()) throw std::runtime_error("protocol_catalog.json must be valid JSON");
  std::vector<ProtocolCatalogEntry> entries;
  entries.reserve(records.value().size());
  for (const auto& record : records.value()) {
    // A missing field becomes an empty string instead of a refusal; only text that fails to parse
    // as a record list throws.
    entries.push_back({record.text("service").value_or(""), record.text("rpc").value_or(""),
                       record.text("path").value_or(""), record.text("shape").value_or(""),
                       record.text("proto").value_or("")});
  }
  return entries;
}

}  // namespace

const std::vector<ProtocolCatalogEntry>& load_protocol_catalog() {
  // A function-local static: one thread parses, the others wait for it.
  static const std::vector<ProtocolCatalogEntry> catalog = parse_catalog();
  return catalog;
}

nlohmann::json entry_json(const ProtocolCatalogEntry& entry) {
  return {{"service", entry.service},
          {"rpc", entry.rpc},
          {"path", entry.path},
          {"shape", entry.shape},
          {"proto", entry.proto}};
}

nlohmann::json protocol_catalog_answer() {
  const auto& catalog = load_protocol_catalog();
  nlohmann::json rpcs = nlohmann::json::array();
  for (const auto& entry : catalog) rpcs.push_back(entry_json(entry));
  // count equals the number of entries, always the length of rpcs.
  return with_ok_true({{"count", catalog.size()}, {"rpcs", std::move(rpcs)}});
}

}  // namespace quor::bridge::catalog
