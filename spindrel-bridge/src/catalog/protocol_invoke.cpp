/*
 * Resolves a host request to one catalog entry and calls it through the raw call that matches the
 * entry's shape. Unary and server-stream methods take a single request_base64, while client-stream
 * and bidi-stream methods take a list of chunks. Each shape reads only its own chunk limits from
 * the request. Failures are returned as they are; a successful object answer is labeled with the
 * entry's service, rpc, shape, proto and path.
 */
#include "catalog/protocol_invoke.h"

#include <utility>

#include "common/result_envelope.h"
#include "raw/raw_calls.h"
#include "records/record.h"

namespace quor::bridge::catalog {
namespace {

using Answer = Expected<nlohmann::json>;

// When a path is given it alone decides: an unmatched path fails without falling back to service
// and rpc. With duplicates, the first entry in catalog order wins.
Expected<ProtocolCatalogEntry> find_entry(const records::Record& request) {
  using Found = Expected<ProtocolCatalogEntry>;
  const auto& catalog = load_protocol_catalog();
  if (auto path = normalize_optional_text(request.text("path"))) {
    for (const auto& entry : catalog) {
      if (entry.path == *path) return entry;
    }
    return Found::failure("protocol path not found in catalog: " + *path);
  }
  auto service = normalize_optional_text(request.text("service"));
  if (!service) return Found::failure("service or path is required");
  auto rpc = normalize_optional_text(request.text("rpc"));
  if (!rpc) return Found::failure("rpc or path is required");
  for (const auto& entry : catalog) {
    if (entry.service == *service && entry.rpc == *rpc) return entry;
  }
  return Found::failure("protocol rpc not found in catalog: " + *service + "." + *rpc);
}

// The request messages of a streaming-request method: the list when given (even empty), else
// the single request_base64, else none.
std::vector<std::string> request_chunks(const records::Record& request) {
  // A present request_chunks_base64 wins even when empty, so an empty list sends no messages
  // although request_base64 may be set.
  if (auto chunks = request.text_list("request_chunks_base64")) return std::move(*chunks);
  if (auto single = request.text("request_base64")) return single_chunk_list(std::move(*single));
  return {};
}

}  // namespace

// Builds a one-element list, used when only a single request_base64 is given for a
// streaming-request method.
std::vector<std::string> single_chunk_list(std::string text) {
  std::vector<std::string> list;
  list.push_back(std::move(text));
  return list;
}

nlohmann::json annotate_with_catalog_entry(nlohmann::json value,
                                           const ProtocolCatalogEntry& entry) {
  // Only objects are labeled; arrays, strings and other values are returned unchanged.
  if (!value.is_object()) return value;
  value["service"] = entry.service;
  value["rpc"] = entry.rpc;
  value["shape"] = entry.shape;
  value["proto"] = entry.proto;
  value["path"] = entry.path;
  return value;
}

Answer invoke_protocol(const BridgeSession& session, const records::Record& request) {
  auto found = find_entry(request);
  if (!found.ok()) return Answer::failure(std::move(found.error()));
  const ProtocolCatalogEntry& entry = found.value();
  auto metadata = request.text_map("metadata").value_or(std::map<std::string, std::string>{});

  // Starts as a refusal so an entry whose shape matches neither branch below returns this failure.
  Answer outcome = Answer::failure("unsupported rpc shape in catalog: " + entry.shape);
  if (entry.shape == "unary" || entry.shape == "server_stream") {
    // A missing request_base64 is passed on as an empty string, leaving the raw call to judge it.
    raw::RawCallArgs args{entry.path, request.text("request_base64").value_or(""),
                          std::move(metadata), request.unsigned_int("timeout_ms"), std::nullopt};
    if (entry.shape == "unary") {
      outcome = raw::raw_unary_call(session, std::move(args));
    } else {
      // max_chunks is read only for server streams; unary calls ignore it.
      args.max_chunks = request.unsigned_int("max_chunks");
      outcome = raw::raw_server_stream_call(session, std::move(args));
    }
  } else if (entry.shape == "client_stream" || entry.shape == "bidi_stream") {
    raw::RawStreamCallArgs args;
    args.path = entry.path;
    args.request_chunks_base64 = request_chunks(request);
    args.metadata = std::move(metadata);
    args.timeout_ms = request.unsigned_int("timeout_ms");
    args.max_request_chunks = request.unsigned_int("max_request_chunks");
    if (entry.shape == "client_stream") {
      outcome = raw::raw_client_stream_call(session, std::move(args));
    } else {
      // Only bidi streams bound their responses; a client stream has a single reply.
      args.max_response_chunks = request.unsigned_int("max_response_chunks");
      outcome = raw::raw_bidi_stream_call(session, std::move(args));
    }
  }
  // Failures go back unlabeled, so only successful answers carry the entry fields.
  if (!outcome.ok()) return outcome;
  return annotate_with_catalog_entry(std::move(outcome.value()), entry);
}

}  // namespace quor::bridge::catalog
