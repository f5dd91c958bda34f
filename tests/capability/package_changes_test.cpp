/*
 * Tests the get, sign, promote and deprecate package handlers against a StateFixture seeded
 * through put_package with records for the tenants "acme" and "globex". Each request is built by
 * package_request, wrapped in a tenant envelope, run through call_unary, and checked on both the
 * reply and the stored record. The tests show that reads and changes are scoped to the caller's
 * tenant. They show that a version-less get picks the latest candidate, that signing stores
 * nothing, and that promote stores its channel verbatim. Deprecation repeats without error, and
 * every refused change leaves both seeded records untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capability/package_records.h"
#include "services/capability/capability_state.h"
#include "services/capability/packages.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/state_fixture.h"

namespace quor::runtime::capability {
namespace {

using quor::testing::call_unary;
using quor::testing::put_package;
using quor::testing::StateFixture;
using quor::testing::with_envelope;

// Fixed start time for the fixture clock, in milliseconds; signed_at and promoted_at replies are
// asserted to equal it until the clock is moved.
constexpr std::int64_t kChangesNow = 1'700'000'000'000;

// Works for any request type with set_package_id and set_version; the tenant defaults to "acme",
// and passing an empty tenant yields a request with no tenant in its envelope.
template <typename Request>
Request package_request(const std::string& id, const std::string& version,
                        const std::string& tenant = "acme") {
  Request r;
  r.set_package_id(id);
  r.set_version(version);
  return with_envelope(r, tenant);
}

// Shorthand for a get as "acme" unless another tenant is given; an empty version asks for the
// latest candidate.
v1::GetPackageResponse get_package(StateFixture& f, const std::string& id,
                                   const std::string& version, const std::string& tenant = "acme") {
  return call_unary(f.ctx, handle_get_package,
                    package_request<v1::GetPackageRequest>(id, version, tenant));
}

// The expected ability id, payload URI, size 7 and fingerprint are the values the seeded record
// carries for id "p1" and version "1.0.0".
TEST(GetPackage, ReturnsTheCallersVersionAndHidesOtherTenants) {
  StateFixture f{RuntimeConfig{}, kChangesNow};
  put_package(f.state(), "acme", "p1", "1.0.0");
  put_package(f.state(), "globex", "g1", "1.0.0");

  const auto reply = get_package(f, "p1", "1.0.0");
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.header().status(), "completed");
  EXPECT_EQ(reply.descriptor_().ability_id(), "cap-p1-1.0.0");
  EXPECT_EQ(reply.payload_uri(), "quor://payloads/p1-1.0.0");
  EXPECT_EQ(reply.proof().payload_size_bytes(), 7);
  EXPECT_EQ(reply.proof().package_fingerprint(), "sha256:p1:1.0.0");

  // A wrong version, another tenant's package and an unknown id all report not found. Another
  // tenant's package is reported as not found here, where the change handlers say forbidden.
  // "p1:1.0.0" with no version finds nothing, because a candidate's display key must start with
  // the id followed by a colon.
  for (const auto& [id, version] : std::vector<std::pair<std::string, std::string>>{
           {"p1", "2.0.0"}, {"g1", "1.0.0"}, {"p1:1.0.0", ""}, {"nothing", ""}}) {
    const auto missing = get_package(f, id, version);
    EXPECT_EQ(missing.error().code(), "QUOR_PACKAGE_NOT_FOUND") << id << " " << version;
    EXPECT_EQ(missing.error().message(), "package not found");
    EXPECT_FALSE(missing.has_descriptor_() || missing.has_proof());
    EXPECT_EQ(missing.payload_uri(), "");
  }
}

// With an empty version, the reply is the latest of the caller's records whose display key starts
// with "p:". Versions compare numerically by component, and a release beats its pre-release. A
// leading "v" is accepted, and any version beats a non-version string. Equal versions fall to the
// greater display key, so "p:x:1.0.0" beats "p:1.0.0".
TEST(GetPackage, WithoutAVersionChoosesTheLatestOfTheCallersCandidates) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> acme;  // (package id, version)
    std::vector<std::pair<std::string, std::string>> globex;
    std::string expected_ability_id;
  } cases[] = {
      {"numeric order", {{"p", "1.9.0"}, {"p", "1.10.0"}}, {}, "cap-p-1.10.0"},
      {"release over pre-release", {{"p", "2.0.0"}, {"p", "2.0.0-rc1"}}, {}, "cap-p-2.0.0"},
      {"leading v", {{"p", "v1.2.0"}, {"p", "1.1.0"}}, {}, "cap-p-v1.2.0"},
      {"version over non-version", {{"p", "zzz"}, {"p", "0.0.1"}}, {}, "cap-p-0.0.1"},
      {"other tenant ignored", {{"p", "1.0.0"}}, {{"p", "9.0.0"}}, "cap-p-1.0.0"},
      {"prefixed package id counts", {{"p", "1.0.0"}, {"p:x", "2.0.0"}}, {}, "cap-p:x-2.0.0"},
      {"equal versions fall to the greater key",
       {{"p", "1.0.0"}, {"p:x", "1.0.0"}},
       {},
       "cap-p:x-1.0.0"},
      {"another id is no candidate",
       {{"p", "1.0.0"}, {"px", "2.0.0"}, {"q", "3.0.0"}},
       {},
       "cap-p-1.0.0"},
  };
  // A fresh fixture per case keeps one case's records out of the next.
  for (const auto& c : cases) {
    StateFixture f{RuntimeConfig{}, kChangesNow};
    for (const auto& [id, version] : c.acme) put_package(f.state(), "acme", id, version);
    for (const auto& [id, version] : c.globex) put_package(f.state(), "globex", id, version);
    const auto reply = get_package(f, "p", "");
    EXPECT_FALSE(reply.has_error()) << c.name;
    EXPECT_EQ(reply.descriptor_().ability_id(), c.expected_ability_id) << c.name;
  }

  // When only another tenant holds "p", the version-less lookup reports not found, not forbidden.
  StateFixture f{RuntimeConfig{}, kChangesNow};
  put_package(f.state(), "globex", "p", "9.0.0");
  EXPECT_EQ(get_package(f, "p", "").error().code(), "QUOR_PACKAGE_NOT_FOUND");
}

// The signature text is built from id and version, and the request digest "ignored" does not
// change it. The key version is 1 when unset and echoes the request otherwise.
TEST(SignPackage, AnswersTheSigningTextAndStoresNothing) {
  StateFixture f{RuntimeConfig{}, kChangesNow};
  put_package(f.state(), "acme", "p1", "1.0.0");
  auto r = package_request<v1::SignPackageRequest>("p1", "1.0.0");
  r.set_digest("ignored");

  const auto first = call_unary(f.ctx, handle_sign_package, r);
  ASSERT_FALSE(first.has_error()) << first.error().message();
  EXPECT_EQ(first.signature(), "trust-sign:p1:1.0.0");
  EXPECT_EQ(first.signer_key_version(), 1u);
  EXPECT_EQ(first.signed_at_unix_ms(), kChangesNow);

  // Moving the clock by 10 ms shows the timestamp is read on each call while the signature stays
  // the same.
  f.clock->set(kChangesNow + 10);
  r.set_signer_key_version(7);
  const auto second = call_unary(f.ctx, handle_sign_package, r);
  EXPECT_EQ(second.signature(), first.signature());
  EXPECT_EQ(second.signer_key_version(), 7u);
  EXPECT_EQ(second.signed_at_unix_ms(), kChangesNow + 10);
  // Signing leaves the record at its seeded channel "canary" and not deprecated.
  const auto stored = f.state().capability->packages.get({"p1", "1.0.0"});
  EXPECT_EQ(stored->channel, "canary");
  EXPECT_FALSE(stored->deprecated);
}

// from_channel "nonsense" is never checked. to_channel is stored as given, even when empty, and
// each pass overwrites the previous channel on the same record.
TEST(PromotePackage, StoresTheRequestedChannelAsGiven) {
  StateFixture f{RuntimeConfig{}, kChangesNow};
  put_package(f.state(), "acme", "p1", "1.0.0");
  for (const std::string channel : {"stable", "", "canary"}) {
    auto r = package_request<v1::PromotePackageRequest>("p1", "1.0.0");
    r.set_from_channel("nonsense");
    r.set_to_channel(channel);
    const auto reply = call_unary(f.ctx, handle_promote_package, r);
    ASSERT_FALSE(reply.has_error()) << reply.error().message();
    EXPECT_EQ(reply.channel(), channel);
    EXPECT_EQ(reply.promoted_at_unix_ms(), kChangesNow);
    EXPECT_EQ(f.state().capability->packages.get({"p1", "1.0.0"})->channel, channel);
  }
}

// Deprecating the same version twice succeeds both times.
TEST(DeprecatePackage, MarksTheVersionWhichStaysReadable) {
  StateFixture f{RuntimeConfig{}, kChangesNow};
  put_package(f.state(), "acme", "p", "1.0.0");
  put_package(f.state(), "acme", "p", "2.0.0");
  for (int i = 0; i < 2; ++i) {
    const auto reply = call_unary(f.ctx, handle_deprecate_package,
                                  package_request<v1::DeprecatePackageRequest>("p", "2.0.0"));
    EXPECT_FALSE(reply.has_error());
    EXPECT_EQ(reply.header().status(), "completed");
  }
  // Only 2.0.0 is flagged and its channel is untouched. It is still returned by an exact get and
  // is still chosen as latest, so deprecation does not drop a version from the candidates.
  const auto stored = f.state().capability->packages.get({"p", "2.0.0"});
  EXPECT_TRUE(stored->deprecated);
  EXPECT_EQ(stored->channel, "canary");
  EXPECT_FALSE(f.state().capability->packages.get({"p", "1.0.0"})->deprecated);
  EXPECT_EQ(get_package(f, "p", "2.0.0").descriptor_().version(), "2.0.0");
  EXPECT_EQ(get_package(f, "p", "").descriptor_().version(), "2.0.0");
}

// All three change handlers must refuse each case with the same code and message. The error is not
// retryable, has empty context, and the header still says "completed". Unlike get, an empty
// version is not resolved to the latest.
TEST(PackageChanges, RefuseAMissingKeyAnotherTenantsKeyAndNoTenant) {
  const struct {
    const char* name;
    std::string tenant;
    std::string id;
    std::string version;
    std::string code;
    std::string message;
  } cases[] = {
      {"no tenant", "", "p1", "1.0.0", "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"missing version", "acme", "p1", "2.0.0", "QUOR_PACKAGE_NOT_FOUND", "package not found"},
      {"empty version is not defaulted", "acme", "p1", "", "QUOR_PACKAGE_NOT_FOUND",
       "package not found"},
      {"another tenant's package", "acme", "g1", "1.0.0", "QUOR_FORBIDDEN_TENANT_SCOPE",
       "resource tenant scope mismatch"},
  };
  for (const auto& c : cases) {
    StateFixture f{RuntimeConfig{}, kChangesNow};
    put_package(f.state(), "acme", "p1", "1.0.0");
    put_package(f.state(), "globex", "g1", "1.0.0");
    // Generic lambda so the same checks apply to sign, promote and deprecate replies.
    auto check = [&](const auto& reply, const char* method) {
      EXPECT_EQ(reply.error().code(), c.code) << c.name << " " << method;
      EXPECT_EQ(reply.error().message(), c.message) << c.name << " " << method;
      EXPECT_FALSE(reply.error().retryable()) << c.name << " " << method;
      EXPECT_TRUE(reply.error().context().empty()) << c.name << " " << method;
      EXPECT_EQ(reply.header().status(), "completed") << c.name << " " << method;
    };
    auto sign = package_request<v1::SignPackageRequest>(c.id, c.version, c.tenant);
    const auto signed_reply = call_unary(f.ctx, handle_sign_package, sign);
    check(signed_reply, "sign");
    EXPECT_EQ(signed_reply.signature(), "");
    auto promote = package_request<v1::PromotePackageRequest>(c.id, c.version, c.tenant);
    promote.set_to_channel("stable");
    const auto promoted = call_unary(f.ctx, handle_promote_package, promote);
    check(promoted, "promote");
    EXPECT_EQ(promoted.channel(), "");
    check(call_unary(f.ctx, handle_deprecate_package,
                     package_request<v1::DeprecatePackageRequest>(c.id, c.version, c.tenant)),
          "deprecate");
    // After all three refused calls, both seeded records keep channel "canary" and no deprecation
    // flag.
    for (const auto& key : {PackageKey{"p1", "1.0.0"}, PackageKey{"g1", "1.0.0"}}) {
      const auto stored = f.state().capability->packages.get(key);
      EXPECT_EQ(stored->channel, "canary") << c.name;
      EXPECT_FALSE(stored->deprecated) << c.name;
    }
  }
}

}  // namespace
}  // namespace quor::runtime::capability
