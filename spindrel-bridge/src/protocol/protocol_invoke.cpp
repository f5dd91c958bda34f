/*
 * Turns a host request into a catalog lookup and a raw call request. resolve_catalog_entry picks
 * the entry. plan_raw_call then builds a shape-specific raw record from that entry and the same
 * request, and annotate_with_catalog_entry stamps the entry's identity onto an answer object. The
 * functions share no state, but both later steps take the entry that resolution returns.
 */
#include "protocol/protocol_invoke.h"

#include <map>
#include <utility>

#include "common/result_envelope.h"
#include "records/request_records.h"

namespace quor::bridge::protocol {
namespace {

using Chunks = std::vector<std::string>;

// The request messages of a streaming shape: the chunk list when given (even empty), else the
// one request_base64, else none.
Chunks request_chunks(const records::Record& request) {
  // A present chunk list wins even when empty, so request_base64 is then ignored.
  if (auto chunks = request.text_list("request_chunks_base64")) return std::move(*chunks);
  if (auto single = request.text("request_base64")) return Chunks{std::move(*single)};
  return {};
}

// Copies a field that the raw request takes unchanged; absent stays absent.
void carry_unsigned(const records::Record& from, records::Record& to, std::string_view key) {
  if (auto value = from.unsigned_int(key)) to.put(key, *value);
}

}  // namespace

Expected<ProtocolCatalogEntry> resolve_catalog_entry(
    const std::vector<ProtocolCatalogEntry>& catalog, const records::Record& request) {
  using Result = Expected<ProtocolCatalogEntry>;
  auto path = normalize_optional_text(request.text("path"));
  auto service = normalize_optional_text(request.text("service"));
  auto rpc = normalize_optional_text(request.text("rpc"));
  // A given path decides alone: a path missing from the catalog fails even when service and rpc
  // would match an entry.
  if (path) {
    for (const auto& entry : catalog) {
      if (entry.path == *path) return entry;
    }
    return Result::failure("protocol path not found in catalog: " + *path);
  }
  // Without a path both names are needed; service is checked first, so a request lacking both
  // reports the service message.
  if (!service) return Result::failure("service or path is required");
  if (!rpc) return Result::failure("rpc or path is required");
  for (const auto& entry : catalog) {
    if (entry.service == *service && entry.rpc == *rpc) return entry;
  }
  return Result::failure("protocol rpc not found in catalog: " + *service + "." + *rpc);
}

Expected<RawCallPlan> plan_raw_call(const ProtocolCatalogEntry& entry,
                                    const records::Record& request) {
  // Absent metadata becomes an empty map, so every raw record carries a metadata field.
  auto metadata = request.text_map("metadata").value_or(std::map<std::string, std::string>());
  auto with_common = [&](const records::RecordSpec& spec) {
    records::Record raw(spec);
    raw.put("path", entry.path);
    raw.put("metadata", metadata);
    // An absent timeout stays absent in the raw record rather than becoming zero.
    carry_unsigned(request, raw, "timeout_ms");
    return raw;
  };
  if (entry.shape == "unary" || entry.shape == "server_stream") {
    records::Record raw = with_common(records::kRawCallRequest);
    // A missing request_base64 becomes an empty message rather than a failure.
    raw.put("request_base64", request.text("request_base64").value_or(""));
    bool unary = entry.shape == "unary";
    // Only server_stream takes max_chunks; unary gets no reply limit.
    if (!unary) carry_unsigned(request, raw, "max_chunks");
    return RawCallPlan{unary ? RawShape::unary : RawShape::server_stream, std::move(raw)};
  }
  if (entry.shape == "client_stream") {
    records::Record raw = with_common(records::kRawClientStreamCallRequest);
    raw.put("request_chunks_base64", request_chunks(request));
    carry_unsigned(request, raw, "max_request_chunks");
    return RawCallPlan{RawShape::client_stream, std::move(raw)};
  }
  if (entry.shape == "bidi_stream") {
    records::Record raw = with_common(records::kRawBidiStreamCallRequest);
    raw.put("request_chunks_base64", request_chunks(request));
    carry_unsigned(request, raw, "max_request_chunks");
    // Only the bidi shape also bounds the number of response chunks.
    carry_unsigned(request, raw, "max_response_chunks");
    return RawCallPlan{RawShape::bidi_stream, std::move(raw)};
  }
  // Shape text is compared exactly, so "Unary" or "unary " ends here.
  return Expected<RawCallPlan>::failure("unsupported rpc shape in catalog: " + entry.shape);
}

nlohmann::json annotate_with_catalog_entry(nlohmann::json value,
                                           const ProtocolCatalogEntry& entry) {
  // Arrays, strings, numbers and null come back unchanged, without the entry fields.
  if (!value.is_object()) return value;
  value["service"] = entry.service;
  value["rpc"] = entry.rpc;
  value["shape"] = entry.shape;
  value["proto"] = entry.proto;
  value["path"] = entry.path;
  return value;
}

}  // namespace quor::bridge::protocol
