// Signed-envelope verification: sixteen steps in a fixed order, the first failure decides. Only
// the last step (the nonce cache) changes state.

#include "services/identity/envelope_verification.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/security/crypto.h"
#include "runtime/security/nonce_cache.h"
#include "runtime/text.h"
#include "services/control_plane/control_plane_state.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {
namespace {

using security::Checked;
using security::Metadata;
using security::VerifiedResource;
using security::base64url_decode;
using security::canonical_signing_string;
using security::check_nonce_replay;
using security::check_resource_uri;
using security::default_envelope_version;
using security::error_signature_invalid;
using security::refuse;
using security::sha256_hex;
using security::SignatureCheck;
using security::subject_owner_from_id;
using security::verify_ed25519_signature;

// The version key is optional; the other seven are required once the resource URI is present.
const std::string kResourceUri = "tolvane.resource_uri";
const std::string kSubjectId = "tolvane.subject_id";
const std::string kIssuedAt = "tolvane.issued_at_unix_ms";
const std::string kNonce = "tolvane.nonce";
const std::string kPayloadSha256 = "tolvane.payload_sha256";
const std::string kSignature = "tolvane.signature";
const std::string kPublicKey = "tolvane.public_key";
const std::string kEnvelopeVersion = "tolvane.envelope_version";

constexpr std::string_view kMetadataInvalid = "QUOR_TOLVANE_METADATA_INVALID";
// Counted on the decoded bytes, so 16 bytes take 22 base64url characters.
constexpr std::size_t kMinNonceBytes = 16;
// Floor of the skew window: a configured skew below 1000 ms, including zero or a negative value,
// is raised to 1000.
constexpr std::int64_t kMinSkewWindowMs = 1000;
// `NodeKey.state` of a key that may sign.
constexpr std::int32_t kNodeKeyActive = 1;

using Result = Checked<std::optional<VerifiedResource>>;

// Both overloads give no resource plus an error, which tells a refusal apart from the unsigned
// success that has neither.
Result fail(std::string_view code, std::string_view message) { return {{}, refuse(code, message)}; }

Result fail(std::unique_ptr<v1::Error> error) { return {{}, std::move(error)}; }

// Points into metadata and stays valid only while metadata is unchanged; nullptr tells absent
// apart from present but empty.
const std::string* find(const Metadata& metadata, const std::string& key) {
  const auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

// At most one sign, then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  // Example: "9223372036854775808" fails on its last digit because the limit is INT64_MAX. With a
  // leading '-' the limit is one larger, so the same digits give INT64_MIN. A bare sign, empty
  // text, spaces or any other non-digit give nullopt.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // 0 - value wraps in unsigned arithmetic, so "-5" gives -5 and 2^63 becomes INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

// Exact |now - issued| <= window, also where the difference leaves the 64-bit range.
bool within_skew(std::int64_t now, std::int64_t issued, std::int64_t window) {
  // 128-bit arithmetic keeps INT64_MAX minus INT64_MIN exact; the bound is inclusive, so a
  // difference of exactly window passes.
  const __int128 diff = static_cast<__int128>(now) - static_cast<__int128>(issued);
  return (diff < 0 ? -diff : diff) <= window;
}

// Case-insensitive: "Ed25519" and "ED25519" both match.
bool is_ed25519(std::string_view algorithm) { return ascii_lower(algorithm) == "ed25519"; }

// Lets function_name "a_b" match ability "a.b".
std::string dots_to_underscores(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

}  // namespace

// Goes from owner to the tenant's nodes of that owner, to their active Ed25519 key versions, to
// the stored key material. It succeeds on the first node whose material matches in version,
// algorithm and exact public-key bytes. Nodes without a key list or active keys are skipped, so
// the final error also covers them.
std::unique_ptr<v1::Error> check_subject_key_trusted(const RuntimeState& state,
                                                     std::string_view tenant,
                                                     std::string_view subject_id,
                                                     std::string_view public_key) {
  const std::optional<std::string> owner = subject_owner_from_id(subject_id);
  if (!owner) {
    return refuse("QUOR_TOLVANE_SUBJECT_MISMATCH",
                  "subject_id must map to tolvane:<visibility>:reg:agent.<owner>");
  }
  // Collected first: no registry lock is held while another registry is read.
  std::vector<std::string> node_ids;
  state.control_plane->nodes.for_each_read([&](const std::string& node_id, const NodeRecord& record) {
    if (record.node.tenant_id() == tenant && record.node.owner_id() == *owner) {
      node_ids.push_back(node_id);
    }
  });
  if (node_ids.empty()) {
    return refuse("QUOR_TOLVANE_SUBJECT_KEY_UNREGISTERED",
                  "subject has no registered trusted key material in tenant scope");
  }
  for (const std::string& node_id : node_ids) {
    std::vector<std::uint32_t> active;
    const bool has_keys =
        state.identity->node_keys.with_entry_read(node_id, [&](const std::vector<v1::NodeKey>* keys) {
          if (keys == nullptr) return false;
          for (const v1::NodeKey& key : *keys) {
            // Only versions are collected, because the key bytes live separately in subject_keys.
            if (key.state() == kNodeKeyActive && is_ed25519(key.algorithm())) {
              active.push_back(key.key_version());
            }
          }
          return true;
        });
    if (!has_keys || active.empty()) continue;
    const bool trusted =
        state.identity->subject_keys.with_entry_read(node_id, [&](const std::vector<SubjectKey>* material) {
          if (material == nullptr) return false;
          return std::any_of(material->begin(), material->end(), [&](const SubjectKey& entry) {
            // public_key arrives already decoded from verify_identity_envelope, so the compare is
            // raw bytes against raw bytes.
            return std::find(active.begin(), active.end(), entry.key_version) != active.end() &&
                   is_ed25519(entry.algorithm) && entry.public_key == public_key;
          });
        });
    if (trusted) return nullptr;
  }
  return refuse("QUOR_TOLVANE_PUBLIC_KEY_UNTRUSTED",
                "tolvane.public_key is not an active trusted key for this subject");
}

Result verify_identity_envelope(const RuntimeContext& ctx, const v1::Envelope* envelope,
                                std::string_view request_id, const v1::InvocationTarget* target,
                                std::string_view function_name, std::string_view arguments,
                                const Metadata& metadata) {
  const std::string* uri = find(metadata, kResourceUri);
  // No resource URI marks an unsigned request: success with neither resource nor error, and
  // nothing else is checked.
  if (uri == nullptr) return {std::nullopt, nullptr};

  const std::string* subject = find(metadata, kSubjectId);
  if (subject == nullptr)
    return fail(kMetadataInvalid, "missing tolvane.subject_id in invoke metadata");
  const std::string* issued_text = find(metadata, kIssuedAt);
  if (issued_text == nullptr) {
    return fail(kMetadataInvalid, "missing tolvane.issued_at_unix_ms in invoke metadata");
  }
  const std::optional<std::int64_t> issued_at = parse_int64(*issued_text);
  if (!issued_at)
    return fail(kMetadataInvalid, "tolvane.issued_at_unix_ms must be int64 milliseconds");
  const std::string* nonce = find(metadata, kNonce);
  if (nonce == nullptr) return fail(kMetadataInvalid, "missing tolvane.nonce in invoke metadata");
  // Decoded only for the length check; the signing string and the nonce cache use the original
  // text.
  const std::optional<std::string> nonce_bytes = base64url_decode(*nonce);
  if (!nonce_bytes)
    return fail(kMetadataInvalid, "tolvane.nonce must be base64url without padding");
  if (nonce_bytes->size() < kMinNonceBytes) {
    return fail(kMetadataInvalid, "tolvane.nonce must encode at least 16 bytes");
  }
  const std::string* payload_hash = find(metadata, kPayloadSha256);
  if (payload_hash == nullptr) {
    return fail(kMetadataInvalid, "missing tolvane.payload_sha256 in invoke metadata");
  }
  const std::string* signature_text = find(metadata, kSignature);
  if (signature_text == nullptr)
    return fail(kMetadataInvalid, "missing tolvane.signature in invoke metadata");
  const std::string* public_key_text = find(metadata, kPublicKey);
  if (public_key_text == nullptr) {
    return fail(kMetadataInvalid, "missing tolvane.public_key in invoke metadata");
  }

  // With a null envelope an empty tenant view goes to check_resource_uri.
  const std::string_view envelope_tenant =
      envelope ? std::string_view(envelope->tenant_id()) : std::string_view();
  Checked<VerifiedResource> resource = check_resource_uri(*uri, envelope_tenant, *subject);
  if (!resource.ok()) return fail(std::move(resource.error));

  const std::optional<std::string> owner = subject_owner_from_id(*subject);
  // Checked only with an envelope, a subject that maps to an owner, and a non-empty principal; an
  // empty principal is accepted.
  if (envelope != nullptr && owner && !envelope->principal_id().empty() &&
      envelope->principal_id() != *owner) {
    return fail("QUOR_TOLVANE_PRINCIPAL_MISMATCH",
                "envelope.principal_id must match subject owner");
  }

  // Example: a configured skew of 300 ms becomes a 1000 ms window, so issued_at 1000 ms before now
  // passes and 1001 ms fails.
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::int64_t window =
      std::max<std::int64_t>(ctx.state->config.envelope_max_clock_skew_ms, kMinSkewWindowMs);
  if (!within_skew(now, *issued_at, window)) {
    return fail("QUOR_TOLVANE_TIMESTAMP_SKEW",
                "tolvane.issued_at_unix_ms exceeded allowed skew window");
  }

  // Exact string compare against sha256_hex's rendering of the arguments.
  if (sha256_hex(arguments) != *payload_hash) {
    return fail("QUOR_TOLVANE_PAYLOAD_HASH_MISMATCH", "tolvane.payload_sha256 mismatch");
  }

  const std::string* version = find(metadata, kEnvelopeVersion);
  const std::string issued_rendered = std::to_string(*issued_at);
  // Built from the raw metadata texts, except that issued_at is re-rendered from the parsed value,
  // so "+0012" is signed as "12". The tenant and URI come from the checked resource, not from the
  // metadata.
  const std::string signing_text = canonical_signing_string({
      version ? std::string_view(*version) : default_envelope_version(),
      request_id,
      *subject,
      resource.value.tenant_id,
      resource.value.canonical_uri,
      issued_rendered,
      *nonce,
      *payload_hash,
  });

  // Key and signature are decoded only after the cheaper timestamp and hash checks passed.
  const std::optional<std::string> public_key = base64url_decode(*public_key_text);
  if (!public_key) {
    return fail(kMetadataInvalid, "tolvane.public_key must be base64url without padding");
  }
  const std::optional<std::string> signature = base64url_decode(*signature_text);
  if (!signature)
    return fail(kMetadataInvalid, "tolvane.signature must be base64url without padding");

  // A valid signature alone is not enough: the same decoded key must then be registered material,
  // or check_subject_key_trusted refuses it.
  const SignatureCheck check = verify_ed25519_signature(*public_key, signing_text, *signature);
  if (!check.valid()) return fail(error_signature_invalid(check.reason));

  if (auto error =
          check_subject_key_trusted(*ctx.state, resource.value.tenant_id, *subject, *public_key)) {
    return fail(std::move(error));
  }

  // Each check runs only when its field is non-empty. Example: ability "geo.lookup" accepts
  // function_name "geo.lookup" or "geo_lookup".
  if (target != nullptr) {
    const std::string& ability = resource.value.ability_name;
    if (!target->ability_name().empty() && target->ability_name() != ability) {
      return fail("QUOR_TOLVANE_RESOURCE_TARGET_MISMATCH",
                  "target.ability_name does not match resource_uri ability");
    }
    if (!function_name.empty() && function_name != ability &&
        function_name != dots_to_underscores(ability)) {
      return fail("QUOR_TOLVANE_RESOURCE_TARGET_MISMATCH",
                  "function_name is inconsistent with resource_uri ability");
    }
  }

  // Runs last because it records the nonce; the replay check is scoped by tenant and subject, and
  // it is given a hash of the signing text and the current time.
  if (auto error = check_nonce_replay(ctx.state->identity->nonces, resource.value.tenant_id, *subject, *nonce,
                                      sha256_hex(signing_text), now)) {
    return fail(std::move(error));
  }
  // Success carries the checked resource with a null error.
  return {std::move(resource.value), nullptr};
}

}  // namespace quor::runtime::identity
