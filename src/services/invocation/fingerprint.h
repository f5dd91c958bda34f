#pragma once
// Deterministic texts of a request's nested parts, from which the invoking handlers build the
// fingerprint that tells whether two requests with one idempotency key are the same request.
// Equal inputs give equal texts on every run, whatever the maps' iteration order.

#include <google/protobuf/map.h>

#include <string>

namespace quor::v1 {
class InvocationTarget;
class PayloadRef;
class ContentEnvelope;
class InvokeRequest;
}  // namespace quor::v1

namespace quor::runtime::invocation {

using MetadataMap = google::protobuf::Map<std::string, std::string>;

// strategy|node_id|ability_name|function_name|min_trust_level|tags sorted and joined by ",".
// Empty for no target.
std::string target_fingerprint(const v1::InvocationTarget* target);

// key=value pairs sorted by key then value and joined by "&", without the three signing
// entries (so a re-signed retry keeps its fingerprint).
std::string metadata_fingerprint(const MetadataMap& metadata);

// uri|digest|size|expiry|content|labels. Empty for no reference.
std::string payload_ref_fingerprint(const v1::PayloadRef* ref);

// Twelve fields joined by "|": type, encoding, schema, encryption, key id and the seven meta
// values (zeros and an empty codec without meta). Empty for no envelope.
std::string content_envelope_fingerprint(const v1::ContentEnvelope* content);

// "v2:" and the SHA-256 hex of the Invoke request's canonical text (its envelope left out).
std::string invoke_fingerprint(const v1::InvokeRequest& request);

}  // namespace quor::runtime::invocation
