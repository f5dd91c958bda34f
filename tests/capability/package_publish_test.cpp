/*
 * Tests for `handle_publish_package` against an in-memory runtime state with a fixed clock and
 * pre-uploaded payloads owned by two tenants. Expected proofs are computed here, independently of
 * the runtime, from the request's package id, version, digest, payload URI, size and signature.
 * The tests cover a successful publication: its reply, stored record and single audit entry. They
 * also check the order in which refusals are chosen, with no state change on refusal. Further
 * tests cover the default version, trimming of inputs with a warning when no proof is given,
 * idempotent republishing of identical content, immutability of a published version, and
 * concurrent publishers racing for one key.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capability/package_records.h"
#include "quor/console_logger.h"
#include "services/capability/capability_state.h"
#include "services/capability/packages.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::capability {
namespace {

using google::protobuf::util::MessageDifferencer;
using quor::testing::call_outcome;
using quor::testing::call_unary;
using quor::testing::kPayloadBytes;
using quor::testing::kPayloadUri;
using quor::testing::publish_request;
using quor::testing::put_package;
using quor::testing::put_payload;
using quor::testing::StateFixture;
using quor::testing::tagged_sha256;

// Fixed clock value, which appears as `published_at_unix_ms` in descriptors.
constexpr std::int64_t kPublishNow = 1'700'000'000'000;

// The canonical proof of a request, derived here from the definition rather than the runtime's
// helpers: the signature's tagged digest, and the tagged digest of the six values joined by
// line feeds.
v1::CapabilityPackageProof expected_proof(const v1::PublishPackageRequest& r,
                                          const std::string& version, const std::string& uri,
                                          const std::string& digest, std::int64_t size) {
  v1::CapabilityPackageProof p;
  p.set_payload_uri(uri);
  p.set_payload_digest(digest);
  p.set_payload_size_bytes(size);
  p.set_signature_fingerprint(tagged_sha256(r.signature()));
  // Fields are joined with "\n" in this order: package id, version, digest, URI, size in decimal,
  // then the signature fingerprint. A change to any one of them changes the package fingerprint.
  p.set_package_fingerprint(tagged_sha256(r.package_id() + "\n" + version + "\n" + digest + "\n" +
                                          uri + "\n" + std::to_string(size) + "\n" +
                                          p.signature_fingerprint()));
  return p;
}

// The default proof assumes the request points at `kPayloadUri` and carries the digest and length
// of `kPayloadBytes`.
v1::CapabilityPackageProof expected_proof(const v1::PublishPackageRequest& r) {
  return expected_proof(r, r.version(), kPayloadUri, tagged_sha256(kPayloadBytes),
                        std::string(kPayloadBytes).size());
}

// Compares field by field, so a difference in any proof field fails the check.
bool same_proof(const v1::CapabilityPackageProof& a, const v1::CapabilityPackageProof& b) {
  return MessageDifferencer::Equals(a, b);
}

class PublishPackage : public ::testing::Test {
 protected:
  // Uploads acme's main payload, a payload owned by globex, and an empty acme payload. The refusal
  // cases rely on all three.
  void SetUp() override {
    put_payload(st(), kPayloadUri, "acme", kPayloadBytes);
    put_payload(st(), "quor://payloads/globex-1", "globex", kPayloadBytes);
    put_payload(st(), "quor://payloads/empty", "acme", "");
  }
  RuntimeState& st() { return f.state(); }
  v1::PublishPackageResponse publish(const v1::PublishPackageRequest& r) {
    return call_unary(f.ctx, handle_publish_package, r);
  }
  std::size_t audit_count() { return st().audit_ring.snapshot().size(); }

  // Default configuration, with the clock starting at `kPublishNow`.
  StateFixture f{RuntimeConfig{}, kPublishNow};
};

// A publication with a matching proof returns ref, descriptor and proof, stores them under package
// id plus version, and records one audit entry.
TEST_F(PublishPackage, StoresThePackageAndAnswersWithItsReferenceDescriptorAndProof) {
  v1::PublishPackageRequest r = publish_request();
  r.mutable_envelope()->set_request_id("req-publish");
  *r.mutable_proof() = expected_proof(r);
  const auto reply = publish(r);

  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.header().request_id(), "req-publish");
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_EQ(reply.ref().package_id(), "p1");
  EXPECT_EQ(reply.ref().version(), "1.0.0");
  EXPECT_EQ(reply.ref().digest(), r.digest());
  const v1::CapabilityDescriptor& d = reply.descriptor_();
  // The ability id is built as "cap-" + package id + "-" + version.
  EXPECT_EQ(d.ability_id(), "cap-p1-1.0.0");
  EXPECT_EQ(d.name(), "cam.photo");
  EXPECT_EQ(d.version(), "1.0.0");
  EXPECT_EQ(std::vector<std::string>(d.tags().begin(), d.tags().end()),
            (std::vector<std::string>{"vision", "camera"}));
  EXPECT_EQ(d.requirements().size(), 2u);
  EXPECT_EQ(d.requirements().at("arch"), "x86_64");
  EXPECT_EQ(d.signature(), "signature-bytes");
  EXPECT_EQ(d.publisher_id(), "alice");
  EXPECT_EQ(d.published_at_unix_ms(), kPublishNow);
  ASSERT_EQ(d.mcp_tools_size(), 1);
  EXPECT_EQ(d.mcp_tools(0).tool_name(), "take_photo");
  EXPECT_FALSE(d.has_a2a_skill());
  EXPECT_TRUE(same_proof(reply.proof(), expected_proof(r)));

  const auto stored = st().capability->packages.get({"p1", "1.0.0"});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->tenant_id, "acme");
  EXPECT_TRUE(MessageDifferencer::Equals(*stored->descriptor, d));
  EXPECT_EQ(stored->payload_uri, kPayloadUri);
  EXPECT_EQ(stored->digest, r.digest());
  EXPECT_EQ(stored->proof.package_fingerprint, expected_proof(r).package_fingerprint());
  EXPECT_EQ(stored->channel, "canary");
  EXPECT_FALSE(stored->deprecated);
  EXPECT_EQ(stored->metadata,
            (std::map<std::string, std::string>{{"mcp.tool_name", "take_photo"},
                                                {"quor.exec.command", "run {input}"}}));

  const auto audit = st().audit_ring.snapshot();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "ability.published");
  EXPECT_EQ(audit[0].outcome, "success");
  EXPECT_EQ(audit[0].request_id, "req-publish");
  EXPECT_EQ(audit[0].tenant_id, "acme");
  // Publication is tenant-scoped, so the audit entry carries no node.
  EXPECT_EQ(audit[0].node_id, "");
  EXPECT_EQ(audit[0].detail_json, R"({"package_id":"p1","version":"1.0.0"})");
}

// An empty package id fails as a call-level `Status` even when the envelope, and so the tenant, is
// absent. That means this check runs first.
TEST_F(PublishPackage, AnEmptyPackageIdEndsTheCallBeforeTheTenantCheck) {
  v1::PublishPackageRequest r = publish_request();
  r.clear_envelope();
  r.set_package_id("");
  const auto outcome = call_outcome(f.ctx, handle_publish_package, r);
  const auto* status = std::get_if<Status>(&outcome);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status->message, "package_id is required");

  r = publish_request();
  // A blank id passes and is stored untrimmed, under the key "  ".
  r.set_package_id("  ");
  const auto reply = publish(r);
  EXPECT_FALSE(reply.has_error());
  EXPECT_TRUE(st().capability->packages.contains({"  ", "1.0.0"}));
}

// Each case breaks one check and, where it pairs two faults, the earlier check must win. Every
// refusal leaves the packages and the audit log unchanged.
TEST_F(PublishPackage, RefusesInTheOrderOfItsChecksAndChangesNothing) {
  using Edit = std::function<void(RuntimeState&, v1::PublishPackageRequest&)>;
  const std::string digest = tagged_sha256(kPayloadBytes);
  const struct Case {
    const char* name;
    Edit edit;
    std::string code;
    std::string message;
  } cases[] = {
      {"no tenant", [](auto&, auto& r) { r.mutable_envelope()->set_tenant_id(" "); },
       "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"key of another tenant, before the digest",
       [](auto& s, auto& r) {
         // The key p1/1.0.0 already belongs to globex, and that scope check fires before the bad
         // digest is examined.
         put_package(s, "globex", "p1", "1.0.0");
         r.set_digest("bad");
       },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"63 digits", [&](auto&, auto& r) { r.set_digest(digest.substr(0, 70)); },
       "QUOR_CAPABILITY_DIGEST_INVALID", "digest must be in sha256:<hex> format"},
      {"65 digits", [&](auto&, auto& r) { r.set_digest(digest + "a"); },
       "QUOR_CAPABILITY_DIGEST_INVALID", "digest must be in sha256:<hex> format"},
      {"prefix in capitals", [&](auto&, auto& r) { r.set_digest("SHA256:" + digest.substr(7)); },
       "QUOR_CAPABILITY_DIGEST_INVALID", "digest must be in sha256:<hex> format"},
      {"not hex, before the signature",
       [&](auto&, auto& r) {
         // 63 hex digits plus "g" gives the right length with a non-hex character.
         r.set_digest(digest.substr(0, 70) + "g");
         r.clear_signature();
       },
       "QUOR_CAPABILITY_DIGEST_INVALID", "digest must be in sha256:<hex> format"},
      {"no signature, before the payload URI",
       [](auto&, auto& r) {
         r.clear_signature();
         r.set_payload_uri("");
       },
       "QUOR_CAPABILITY_SIGNATURE_REQUIRED", "signature is required"},
      {"blank payload URI", [](auto&, auto& r) { r.set_payload_uri(" \t"); },
       "QUOR_CAPABILITY_PAYLOAD_URI_REQUIRED", "payload_uri is required"},
      {"other scheme", [](auto&, auto& r) { r.set_payload_uri("quor://payload/payload-1"); },
       "QUOR_CAPABILITY_PAYLOAD_URI_INVALID",
       "payload_uri must use quor://payloads/<payload_id> scheme"},
      {"scheme in capitals", [](auto&, auto& r) { r.set_payload_uri("QUOR://payloads/payload-1"); },
       "QUOR_CAPABILITY_PAYLOAD_URI_INVALID",
       "payload_uri must use quor://payloads/<payload_id> scheme"},
      {"bare prefix", [](auto&, auto& r) { r.set_payload_uri("quor://payloads/"); },
       "QUOR_CAPABILITY_PAYLOAD_NOT_FOUND", "payload referenced by payload_uri was not uploaded"},
      {"payload of another tenant",
       [](auto&, auto& r) { r.set_payload_uri("quor://payloads/globex-1"); },
       "QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"},
      {"empty payload with its own digest",
       [](auto&, auto& r) {
         // The digest matches the empty payload, so the emptiness check is what refuses this
         // request.
         r.set_payload_uri("quor://payloads/empty");
         r.set_digest(tagged_sha256(""));
       },
       "QUOR_CAPABILITY_PAYLOAD_EMPTY", "capability package payload must not be empty"},
      {"upper-case digest",
       [&](auto&, auto& r) {
         std::string upper = digest;
         // Leaves the lower-case "sha256:" prefix and upper-cases only the hex digits. The format
         // check accepts them, but the comparison with the payload digest treats them as
         // different.
         for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = std::toupper(upper[i]);
         r.set_digest(upper);
       },
       "QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH",
       "digest does not match transferred payload digest"},
      {"proof with a blank text",
       [](auto&, auto& r) {
         *r.mutable_proof() = expected_proof(r);
         // A blank field and a negative size together: the blank-field check comes before the size
         // check.
         r.mutable_proof()->set_signature_fingerprint(" ");
         r.mutable_proof()->set_payload_size_bytes(-1);
       },
       "QUOR_CAPABILITY_PROOF_INVALID",
       "proof fields payload_uri/payload_digest/signature_fingerprint/package_fingerprint are "
       "required"},
      {"proof with a negative size",
       [](auto&, auto& r) {
         *r.mutable_proof() = expected_proof(r);
         r.mutable_proof()->set_payload_size_bytes(-1);
       },
       "QUOR_CAPABILITY_PROOF_INVALID", "proof payload_size_bytes must be non-negative"},
      {"proof with another size",
       [](auto&, auto& r) {
         *r.mutable_proof() = expected_proof(r);
         r.mutable_proof()->set_payload_size_bytes(1);
       },
       "QUOR_CAPABILITY_PROOF_MISMATCH", "provided proof does not match canonical runtime proof"},
      {"proof with an untrimmed URI",
       [](auto&, auto& r) {
         *r.mutable_proof() = expected_proof(r);
         // The proof's URI is compared without trimming, so a trailing space is a mismatch.
         r.mutable_proof()->set_payload_uri(std::string(kPayloadUri) + " ");
       },
       "QUOR_CAPABILITY_PROOF_MISMATCH", "provided proof does not match canonical runtime proof"},
      {"proof of another version",
       [](auto&, auto& r) {
         *r.mutable_proof() = expected_proof(r);
         // The proof was made for 1.0.0, so publishing as 1.0.1 changes the canonical fingerprint.
         r.set_version("1.0.1");
       },
       "QUOR_CAPABILITY_PROOF_MISMATCH", "provided proof does not match canonical runtime proof"},
  };
  for (const Case& c : cases) {
    // A fresh state per case keeps one case's puts and edits from affecting the next.
    StateFixture fresh{RuntimeConfig{}, kPublishNow};
    RuntimeState& s = fresh.state();
    put_payload(s, kPayloadUri, "acme", kPayloadBytes);
    put_payload(s, "quor://payloads/globex-1", "globex", kPayloadBytes);
    put_payload(s, "quor://payloads/empty", "acme", "");
    v1::PublishPackageRequest r = publish_request();
    c.edit(s, r);
    const std::size_t packages_before = s.capability->packages.size();

    const auto reply = call_unary(fresh.ctx, handle_publish_package, r);
    EXPECT_EQ(reply.error().code(), c.code) << c.name;
    EXPECT_EQ(reply.error().message(), c.message) << c.name;
    EXPECT_FALSE(reply.error().retryable()) << c.name;
    // Refusals still report the call as completed; the failure is carried only in the error.
    EXPECT_EQ(reply.header().status(), "completed") << c.name;
    EXPECT_FALSE(reply.has_ref() || reply.has_descriptor_() || reply.has_proof()) << c.name;
    EXPECT_EQ(s.capability->packages.size(), packages_before) << c.name;
    EXPECT_TRUE(s.audit_ring.snapshot().empty()) << c.name;
    // Only the case with a conflicting stored key returns error context, namely the owning tenant.
    // The payload-scope refusal returns none.
    const bool names_the_owner = std::string(c.name).starts_with("key of another tenant");
    EXPECT_EQ(reply.error().context().size(), names_the_owner ? 2u : 0u) << c.name;
    if (names_the_owner) {
      EXPECT_EQ(reply.error().context().at("resource_tenant_id"), "globex");
    }
  }
}

// An empty version becomes "0.1.0" in the ref, descriptor, ability id, proof, storage key and
// audit detail.
TEST_F(PublishPackage, AnEmptyVersionPublishesAs010Everywhere) {
  v1::PublishPackageRequest r = publish_request();
  r.clear_version();
  const auto reply = publish(r);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.ref().version(), "0.1.0");
  EXPECT_EQ(reply.descriptor_().version(), "0.1.0");
  EXPECT_EQ(reply.descriptor_().ability_id(), "cap-p1-0.1.0");
  EXPECT_TRUE(same_proof(reply.proof(), expected_proof(r, "0.1.0", kPayloadUri, r.digest(),
                                                       std::string(kPayloadBytes).size())));
  EXPECT_TRUE(st().capability->packages.contains({"p1", "0.1.0"}));
  EXPECT_EQ(st().audit_ring.snapshot()[0].detail_json, R"({"package_id":"p1","version":"0.1.0"})");
}

// Surrounding whitespace is removed from digest and payload URI before they are stored or used in
// the proof. A request without a proof logs exactly one warning naming package, version and
// tenant.
TEST_F(PublishPackage, TrimsDigestAndPayloadUriAndWarnsWithoutAProof) {
  logger::ScopedLogCapture capture("trace");
  v1::PublishPackageRequest r = publish_request();
  r.set_digest("  " + r.digest() + "\n");
  r.set_payload_uri(std::string("\t") + kPayloadUri + " ");
  const auto reply = publish(r);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.ref().digest(), tagged_sha256(kPayloadBytes));
  // Compared against the proof of an untrimmed request, which shows that the trimmed values feed
  // the fingerprint.
  EXPECT_TRUE(same_proof(reply.proof(), expected_proof(publish_request())));
  EXPECT_EQ(st().capability->packages.get({"p1", "1.0.0"})->payload_uri, kPayloadUri);

  std::size_t warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.text.find("WARN quor_runtime::services::capability::rpc_package: publish_package "
                       "called without proof; deriving canonical proof for backward "
                       "compatibility package_id=p1 version=1.0.0 tenant_id=acme") !=
        std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

// Same content five seconds later from another principal and key version: the reply repeats the
// first descriptor and no second audit entry is written. So principal and key version are not part
// of the content comparison.
TEST_F(PublishPackage, RepublishingTheSameContentAnswersWithTheFirstPublication) {
  const auto first = publish(publish_request());
  ASSERT_FALSE(first.has_error());

  f.clock->set(kPublishNow + 5000);
  v1::PublishPackageRequest again = publish_request();
  again.mutable_envelope()->set_principal_id("bob");
  again.set_publisher_key_version(9);
  *again.mutable_proof() = expected_proof(again);
  const auto second = publish(again);
  ASSERT_FALSE(second.has_error()) << second.error().message();
  EXPECT_EQ(second.descriptor_().published_at_unix_ms(), kPublishNow);
  EXPECT_EQ(second.descriptor_().publisher_id(), "alice");
  EXPECT_TRUE(MessageDifferencer::Equals(second.ref(), first.ref()));
  EXPECT_TRUE(MessageDifferencer::Equals(second.descriptor_(), first.descriptor_()));
  EXPECT_TRUE(MessageDifferencer::Equals(second.proof(), first.proof()));
  EXPECT_EQ(audit_count(), 1u);
}

// Once p1/1.0.0 exists, any content change under that key is refused, and the stored record and
// audit count stay as they were.
TEST_F(PublishPackage, ChangedContentUnderAPublishedVersionIsRefused) {
  ASSERT_FALSE(publish(publish_request()).has_error());
  put_payload(st(), "quor://payloads/payload-2", "acme", "other bytes");
  using Edit = std::function<void(v1::PublishPackageRequest&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"tags in another order",
       [](auto& r) {
         // Same tag set in a different order still counts as changed content, so tag order
         // matters.
         r.clear_tags();
         r.add_tags("camera");
         r.add_tags("vision");
       }},
      {"another metadata map", [](auto& r) { (*r.mutable_metadata())["mcp.tool_name"] = "x"; }},
      {"another signature", [](auto& r) { r.set_signature("other"); }},
      {"another name", [](auto& r) { r.set_name("cam"); }},
      {"another requirement", [](auto& r) { (*r.mutable_requirements())["os"] = "macos"; }},
      {"another payload",
       [](auto& r) {
         r.set_payload_uri("quor://payloads/payload-2");
         r.set_digest(tagged_sha256("other bytes"));
       }},
  };
  for (const auto& c : cases) {
    v1::PublishPackageRequest r = publish_request();
    c.edit(r);
    const auto reply = publish(r);
    EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_VERSION_IMMUTABLE") << c.name;
    EXPECT_EQ(reply.error().message(),
              "package_id+version is immutable; publish a new version for content changes")
        << c.name;
    EXPECT_FALSE(reply.has_descriptor_()) << c.name;
  }
  EXPECT_EQ(st().capability->packages.get({"p1", "1.0.0"})->descriptor->signature(),
            "signature-bytes");
  EXPECT_EQ(audit_count(), 1u);
}

// Each thread uses a different signature, so the contents conflict. Exactly one insert wins, the
// others get the immutability error, and one audit entry results.
TEST_F(PublishPackage, ConcurrentPublicationsOfOneKeyInsertOnce) {
  constexpr int kThreads = 8;
  std::vector<v1::PublishPackageResponse> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      v1::PublishPackageRequest r = publish_request();
      r.set_signature("signature-" + std::to_string(i));
      replies[i] = call_unary(f.ctx, handle_publish_package, r);
    });
  }
  for (auto& t : threads) t.join();
  int published = 0;
  for (const auto& reply : replies) {
    if (!reply.has_error()) {
      ++published;
    } else {
      EXPECT_EQ(reply.error().code(), "QUOR_CAPABILITY_VERSION_IMMUTABLE");
    }
  }
  EXPECT_EQ(published, 1);
  EXPECT_EQ(audit_count(), 1u);
}

}  // namespace
}  // namespace quor::runtime::capability
