/*
 * Turns the parts of an invocation request into canonical text and hashes it, so equal requests
 * give equal fingerprints whatever the order of their metadata, labels or tags. Each helper joins
 * its fields with '|' and yields an empty string for an absent part; maps and tags are sorted
 * first. invoke_fingerprint joins all of them with the SHA-256 hex of the arguments. It returns
 * the SHA-256 hex of that text behind a "v2:" prefix.
 */
#include "services/invocation/fingerprint.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "quor/v1/invoke.pb.h"
#include "runtime/security/crypto.h"

namespace quor::runtime::invocation {

namespace {

// The shortest fixed-point text that reads back as the same double (0.0 is "0").
std::string number(double value) {
  // 400 bytes hold the fixed text of any double, whose longest forms run past 300 characters.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

// Pairs sort by key, then by value, and join as key=value with '&': {b:2, a:1} gives "a=1&b=2".
std::string sorted_pairs(const MetadataMap& map, bool skip_signing) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(map.size());
  for (const auto& [key, value] : map) {
    // With skip_signing, the nonce, signature and issued-at keys are left out, so requests that
    // differ only in those keys fingerprint alike.
    if (skip_signing && (key == "tolvane.nonce" || key == "tolvane.signature" ||
                         key == "tolvane.issued_at_unix_ms")) {
      continue;
    }
    pairs.emplace_back(key, value);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text += '&';
    text.append(pairs[i].first).append("=").append(pairs[i].second);
  }
  return text;
}

}  // namespace

std::string target_fingerprint(const v1::InvocationTarget* target) {
  if (target == nullptr) return {};
  std::vector<std::string> tags(target->required_tags().begin(), target->required_tags().end());
  // Tags are sorted, so [x, a] and [a, x] give the same text.
  std::sort(tags.begin(), tags.end());
  std::string text = std::to_string(target->strategy()) + "|" + target->node_id() + "|" +
                     target->ability_name() + "|" + target->function_name() + "|" +
                     std::to_string(target->min_trust_level()) + "|";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) text += ',';
    text += tags[i];
  }
  return text;
}

std::string metadata_fingerprint(const MetadataMap& metadata) {
  return sorted_pairs(metadata, true);
}

std::string content_envelope_fingerprint(const v1::ContentEnvelope* content) {
  if (content == nullptr) return {};
  const v1::ContentMeta& meta = content->meta();  // the default instance when absent
  return content->content_type() + "|" + content->encoding() + "|" + content->schema_uri() + "|" +
         std::to_string(content->encryption()) + "|" + content->key_id() + "|" +
         std::to_string(meta.width()) + "|" + std::to_string(meta.height()) + "|" +
         std::to_string(meta.sample_rate()) + "|" + std::to_string(meta.channels()) + "|" +
         meta.codec() + "|" + number(meta.duration_sec()) + "|" + number(meta.frame_rate());
}

std::string payload_ref_fingerprint(const v1::PayloadRef* ref) {
  if (ref == nullptr) return {};
  // Labels keep every key, signing names included, and the nested content uses the same text as a
  // top-level envelope.
  return ref->uri() + "|" + ref->digest() + "|" + std::to_string(ref->size_bytes()) + "|" +
         std::to_string(ref->expires_at_unix_ms()) + "|" +
         content_envelope_fingerprint(ref->has_content() ? &ref->content() : nullptr) + "|" +
         sorted_pairs(ref->labels(), false);
}

std::string invoke_fingerprint(const v1::InvokeRequest& request) {
  // The arguments enter as their own SHA-256 hex, so this text stays short whatever their size.
  const std::string text =
      "invoke|" + request.function_name() + "|" + request.content_type() + "|" +
      std::to_string(request.timeout_seconds()) + "|" +
      target_fingerprint(request.has_target() ? &request.target() : nullptr) + "|" +
      metadata_fingerprint(request.metadata()) + "|" +
      payload_ref_fingerprint(request.has_payload_ref() ? &request.payload_ref() : nullptr) + "|" +
      content_envelope_fingerprint(request.has_content_envelope() ? &request.content_envelope()
                                                                  : nullptr) +
      "|" + security::sha256_hex(request.arguments());
  return "v2:" + security::sha256_hex(text);
}

}  // namespace quor::runtime::invocation
