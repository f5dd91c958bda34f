// PublishPackage.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quor/console_logger.h"
#include "runtime/audit.h"
#include "runtime/text.h"
#include "services/capability/capability_state.h"
#include "services/capability/interop_descriptors.h"
#include "services/capability/package_compare.h"
#include "services/capability/package_proof.h"
#include "services/capability/packages.h"
#include "services/capability/tree_digest.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/common/owned_entry.h"
#include "services/payload_transfer/payload_transfer_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

constexpr std::string_view kPackageLogTarget = "quor_runtime::services::capability::rpc_package";
// A request with an empty version is checked, stored and answered as this version, so its ability
// id ends in "-0.1.0".
constexpr std::string_view kDefaultVersion = "0.1.0";
constexpr std::string_view kDigestPrefix = "sha256:";
// Only the prefix is checked here; the whole trimmed URI, prefix included, is then the key of the
// payload lookup.
constexpr std::string_view kPayloadUriPrefix = "quor://payloads/";

v1::Error publish_error(std::string_view code, std::string message) {
  return error_new(code, std::move(message), false);
}

// The reply of a refused publication: the header and the error, nothing else.
v1::PublishPackageResponse publish_error_reply(const v1::ResponseHeader& header, v1::Error error) {
  // The reply is built fresh, so ref, descriptor and proof stay unset on a refusal; only the
  // header that open_call filled is carried over.
  v1::PublishPackageResponse reply;
  *reply.mutable_header() = header;
  *reply.mutable_error() = std::move(error);
  return reply;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "sha256:" and 64 hex digits of either case.
bool is_tagged_digest(std::string_view digest) {
  // Length first: 7 prefix characters plus 64 digits make 71, so "sha256:" with 63 digits (70
  // characters) fails before the loop. The prefix itself is matched exactly, so "SHA256:" fails.
  if (digest.size() != kDigestPrefix.size() + 64 || !digest.starts_with(kDigestPrefix)) {
    return false;
  }
  for (const char c : digest.substr(kDigestPrefix.size())) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// What the publication reads of the payload's record.
struct PayloadFacts {
  std::string tenant_id;
  std::string digest;
  std::int64_t size_bytes = 0;
};

// The lookup runs under the entry's read lock; the three fields are copied out so nothing of the
// record is used after the lock is released. A null record means no payload was uploaded under
// this exact URI.
std::optional<PayloadFacts> payload_facts(const RuntimeState& st, const std::string& uri) {
  return st.payload_transfer->payloads.with_entry_read(
      uri, [](const payload_transfer::PayloadRecord* record) -> std::optional<PayloadFacts> {
        if (record == nullptr) return std::nullopt;
        return PayloadFacts{record->tenant_id, record->payload_ref.digest(),
                            record->payload_ref.size_bytes()};
      });
}

// A client proof: present texts, a size that is not negative, and equal to the canonical one.
std::optional<v1::Error> check_client_proof(const v1::CapabilityPackageProof& client,
                                            const PackageProof& canonical) {
  // Trimmed only for the presence test, so a whitespace-only field counts as missing. The equality
  // test below compares the untrimmed texts, so " x" does not match a canonical "x".
  for (const std::string* text : {&client.payload_uri(), &client.payload_digest(),
                                  &client.signature_fingerprint(), &client.package_fingerprint()}) {
    if (trim_unicode(*text).empty()) {
      return publish_error("QUOR_CAPABILITY_PROOF_INVALID",
                           "proof fields payload_uri/payload_digest/signature_fingerprint/"
                           "package_fingerprint are required");
    }
  }
  if (client.payload_size_bytes() < 0) {
    return publish_error("QUOR_CAPABILITY_PROOF_INVALID",
                         "proof payload_size_bytes must be non-negative");
  }
  // The canonical proof comes from the server's own payload record and derived fingerprints, so
  // all five fields must match it exactly, size included.
  if (client.payload_uri() != canonical.payload_uri ||
      client.payload_digest() != canonical.payload_digest ||
      client.payload_size_bytes() != canonical.payload_size_bytes ||
      client.signature_fingerprint() != canonical.signature_fingerprint ||
      client.package_fingerprint() != canonical.package_fingerprint) {
    return publish_error("QUOR_CAPABILITY_PROOF_MISMATCH",
                         "provided proof does not match canonical runtime proof");
  }
  return std::nullopt;
}

std::shared_ptr<const v1::CapabilityDescriptor> build_descriptor(
    const v1::PublishPackageRequest& req, const std::string& version, const Opening& opening,
    const Metadata& metadata, std::int64_t now) {
  auto d = std::make_shared<v1::CapabilityDescriptor>();
  // For example package id "search" with no version gives "cap-search-0.1.0".
  d->set_ability_id("cap-" + req.package_id() + "-" + version);
  d->set_name(req.name());
  d->set_version(version);
  *d->mutable_tags() = req.tags();
  *d->mutable_requirements() = req.requirements();
  d->set_signature(req.signature());
  // The publisher is the principal of the call's envelope, not anything the request names.
  d->set_publisher_id(opening.envelope->principal_id());
  d->set_published_at_unix_ms(now);
  // The repeated tags field is copied into a vector because that is what both interop parsers
  // take; each parser adds at most one entry to the descriptor.
  const std::vector<std::string> tags(req.tags().begin(), req.tags().end());
  if (auto tool = parse_mcp_tool_metadata(req.name(), tags, metadata)) {
    *d->add_mcp_tools() = std::move(*tool);
  }
  if (auto skill = parse_a2a_skill_metadata(req.name(), tags, metadata)) {
    *d->mutable_a2a_skill() = std::move(*skill);
  }
  return d;
}

// Every check before the registry is written, in order; the package to store or the refusal.
std::variant<CapabilityPackage, v1::Error> prepare_package(const RuntimeContext& ctx,
                                                           const v1::PublishPackageRequest& req,
                                                           const Opening& opening,
                                                           const std::string& version,
                                                           std::int64_t now) {
  const RuntimeState& st = *ctx.state;
  const std::string& tenant = opening.tenant;
  const PackageKey key{req.package_id(), version};

  // An early read-only check: a key already published by another tenant is refused before any
  // payload work. store_package checks the owner again under the entry lock, because the key can
  // be taken after this read.
  const Owned<void> existing =
      with_owned_entry_read(st.capability->packages, key, tenant, package_tenant);
  if (existing.other_tenant()) return error_tenant_scope_mismatch(existing.entry_tenant, tenant);

  // The digest is trimmed before the format check, and the trimmed text is what is compared and
  // stored.
  const std::string digest(trim_unicode(req.digest()));
  if (!is_tagged_digest(digest)) {
    return publish_error("QUOR_CAPABILITY_DIGEST_INVALID", "digest must be in sha256:<hex> format");
  }
  // The signature is neither trimmed nor parsed; any non-empty bytes pass, and only its
  // fingerprint enters the proof.
  if (req.signature().empty()) {
    return publish_error("QUOR_CAPABILITY_SIGNATURE_REQUIRED", "signature is required");
  }
  const std::string uri(trim_unicode(req.payload_uri()));
  if (uri.empty()) {
    return publish_error("QUOR_CAPABILITY_PAYLOAD_URI_REQUIRED", "payload_uri is required");
  }
  if (!uri.starts_with(kPayloadUriPrefix)) {
    return publish_error("QUOR_CAPABILITY_PAYLOAD_URI_INVALID",
                         "payload_uri must use quor://payloads/<payload_id> scheme");
  }
  const std::optional<PayloadFacts> payload = payload_facts(st, uri);
  if (!payload) {
    return publish_error("QUOR_CAPABILITY_PAYLOAD_NOT_FOUND",
                         "payload referenced by payload_uri was not uploaded");
  }
  // A payload uploaded by another tenant gets the general tenant scope error, not a not-found
  // error.
  if (payload->tenant_id != tenant) return error_tenant_scope();
  // Checked before the digest, so an empty upload is reported as empty even if its digest also
  // differs.
  if (payload->size_bytes == 0) {
    return publish_error("QUOR_CAPABILITY_PAYLOAD_EMPTY",
                         "capability package payload must not be empty");
  }
  // The comparison is exact text, so the hex digits must have the same case as the digest on the
  // transfer record, even though both cases pass the format check.
  if (payload->digest != digest) {
    return publish_error("QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH",
                         "digest does not match transferred payload digest");
  }

  PackageProof proof;
  proof.payload_uri = uri;
  proof.payload_digest = digest;
  proof.payload_size_bytes = payload->size_bytes;
  // The signature fingerprint is derived first because the package fingerprint takes it as an
  // input, along with id, version, digest, URI and size.
  proof.signature_fingerprint = sha256_tag(req.signature());
  proof.package_fingerprint = package_fingerprint(req.package_id(), version, digest, uri,
                                                  payload->size_bytes, proof.signature_fingerprint);
  // Without a client proof the call is accepted with a warning and the derived proof is stored.
  // With one, any difference refuses the call.
  if (!req.has_proof()) {
    QUOR_LOG_WARN(kPackageLogTarget,
                  "publish_package called without proof; deriving canonical proof for backward "
                  "compatibility",
                  {{"package_id", req.package_id()}, {"version", version}, {"tenant_id", tenant}});
  } else if (auto error = check_client_proof(req.proof(), proof)) {
    return std::move(*error);
  }

  // The package is assembled only after every check has passed. The converted metadata map is
  // stored and is also the map the descriptor's interop parsers read.
  CapabilityPackage package;
  package.tenant_id = tenant;
  package.metadata = Metadata(req.metadata().begin(), req.metadata().end());
  package.descriptor = build_descriptor(req, version, opening, package.metadata, now);
  package.payload_uri = uri;
  package.digest = digest;
  package.proof = std::move(proof);
  return package;
}

// inserted: the key was free and now holds this package; repeated: the same content was already
// there; changed: other content holds the key; other_tenant: another tenant owns the key.
enum class Stored { inserted, repeated, changed, other_tenant };

// What the registry held, or now holds, under the key.
struct StoreResult {
  Stored outcome = Stored::inserted;
  std::string entry_tenant;
  std::shared_ptr<const v1::CapabilityDescriptor> descriptor;
  std::string digest;
  PackageProof proof;
};

// Inserts `fresh` when the key is free; otherwise compares the stored package with it, under the
// same entry lock, so that two publications of one key never both insert.
StoreResult store_package(CapabilityState& cap, const v1::PublishPackageRequest& req,
                          const std::string& version, CapabilityPackage fresh) {
  StoreResult result;
  bool inserted = false;
  // Tenant and proof are copied before `fresh` is moved into the insert callback, because the
  // compare callback runs afterwards and `fresh` may by then be moved from.
  const std::string tenant = fresh.tenant_id;
  const PackageProof proof = fresh.proof;
  cap.packages.with_entry_or_insert(
      PackageKey{req.package_id(), version},
      [&] {
        inserted = true;
        return std::move(fresh);
      },
      [&](const CapabilityPackage& stored) {
        // When this call inserted, `stored` is the fresh package itself, so both comparisons are
        // skipped.
        if (!inserted && stored.tenant_id != tenant) {
          result.outcome = Stored::other_tenant;
          result.entry_tenant = stored.tenant_id;
          return;
        }
        // A content mismatch leaves descriptor, digest and proof empty in the result; the handler
        // answers only with the immutability error.
        if (!inserted && !is_same_package_content(stored, version, req, proof)) {
          result.outcome = Stored::changed;
          return;
        }
        // Values are taken from the stored entry, so a repeated publication answers with the first
        // one's descriptor, including its original published_at time, not with the package just
        // built.
        result.outcome = inserted ? Stored::inserted : Stored::repeated;
        result.descriptor = stored.descriptor;
        result.digest = stored.digest;
        result.proof = stored.proof;
      });
  return result;
}

std::string published_detail(const std::string& package_id, const std::string& version) {
  // Compact output; the replace handler turns invalid UTF-8 in the package id or version into
  // replacement characters instead of letting dump throw.
  return nlohmann::json{{"package_id", package_id}, {"version", version}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

asio::awaitable<Outcome<v1::PublishPackageResponse>> handle_publish_package(
    const RuntimeContext& ctx, v1::PublishPackageRequest req, OperationContext& call) {
  // Refused before the call is opened, as a status rather than a reply with a header and error.
  if (req.package_id().empty()) {
    co_return Status(StatusCode::INVALID_ARGUMENT, "package_id is required");
  }
  const std::string version = req.version().empty() ? std::string(kDefaultVersion) : req.version();
  const std::int64_t now = ctx.clock->now_unix_ms();
  v1::PublishPackageResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);

  // Order: every check runs without writing, then one locked store, then the audit entry only when
  // a new package was inserted.
  auto prepared = prepare_package(ctx, req, opening, version, now);
  if (auto* error = std::get_if<v1::Error>(&prepared)) {
    co_return publish_error_reply(reply.header(), std::move(*error));
  }
  StoreResult stored = store_package(*ctx.state->capability, req, version,
                                     std::move(std::get<CapabilityPackage>(prepared)));
  switch (stored.outcome) {
    case Stored::other_tenant:
      co_return publish_error_reply(
          reply.header(), error_tenant_scope_mismatch(stored.entry_tenant, opening.tenant));
    case Stored::changed:
      co_return publish_error_reply(
          reply.header(),
          publish_error("QUOR_CAPABILITY_VERSION_IMMUTABLE",
                        "package_id+version is immutable; publish a new version for content "
                        "changes"));
    case Stored::inserted:
      // A repeated publication reaches the success reply too, but writes no audit entry.
      co_await audit_append(ctx, reply.header().request_id(), opening.tenant, "",
                            "ability.published", "success",
                            published_detail(req.package_id(), version));
      break;
    case Stored::repeated:
      break;
  }

  // All three reply parts come from the stored entry; for a fresh insert they are the values just
  // built.
  v1::CapabilityPackageRef* ref = reply.mutable_ref();
  ref->set_package_id(req.package_id());
  ref->set_version(version);
  ref->set_digest(stored.digest);
  *reply.mutable_descriptor_() = *stored.descriptor;
  *reply.mutable_proof() = proof_message(stored.proof);
  co_return std::move(reply);
}

}  // namespace quor::runtime::capability
