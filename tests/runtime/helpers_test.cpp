/*
 * Tests for request ids, response headers built from envelopes, tenant validation and scope
 * checks, principal lookup, error helpers, hex digests and the wall clock. Each test calls one
 * helper directly and compares its result with fixed strings or regular expressions. The tenant
 * tests run a table in which each input is either accepted with its normalized tenant or rejected
 * with an exact code and message.
 */
#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/request.h"

#include <gtest/gtest.h>

#include <regex>

namespace quor::runtime {
namespace {

// Only the tenant is set, so the tenant checks below see no other field that could change their
// outcome.
v1::Envelope envelope_with_tenant(const std::string& tenant) {
  v1::Envelope e;
  e.set_tenant_id(tenant);
  return e;
}

TEST(PrefixedId, FormIsPrefixHyphenAndVersion4Hex) {
  const std::string a = new_prefixed_id("req");
  const std::string b = new_prefixed_id("req");
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    // 36 characters are the four of "req-" plus the 32 hex digits of a UUID written without
    // hyphens.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, std::regex("req-[0-9a-f]{32}")));
    // Offset 4 skips "req-", so hex digit 12 is the UUID version nibble, which must be 4, and
    // digit 16 holds the variant, which must be one of 8, 9, a or b.
    EXPECT_EQ(id[4 + 12], '4');
    EXPECT_NE(std::string("89ab").find(id[4 + 16]), std::string::npos);
  }
}

TEST(PrefixedId, HyphenatedFormIsTheSameUuidWithItsFourHyphens) {
  const std::string id = new_hyphenated_id("call");
  // The hyphenated form keeps the same version and variant digits, now after the third and fourth
  // hyphens.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("call-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(id, new_hyphenated_id("call"));
}

TEST(ResponseHeader, RequestIdIsEchoedUnchangedOrGenerated) {
  v1::Envelope e;
  e.set_request_id("  x ");
  e.set_trace_id("trace-1");
  // The request id is copied with its surrounding spaces kept, so the header is not trimmed,
  // unlike the tenant and the principal.
  auto h = response_header_from_envelope(&e, "completed");
  EXPECT_EQ(h.request_id(), "  x ");
  EXPECT_EQ(h.trace_id(), "trace-1");
  EXPECT_EQ(h.status(), "completed");

  // Both an empty request id and a null envelope get a newly generated "req-" id; with no envelope
  // the trace id stays empty.
  e.set_request_id("");
  EXPECT_TRUE(std::regex_match(response_header_from_envelope(&e, "s").request_id(),
                               std::regex("req-[0-9a-f]{32}")));

  h = response_header_from_envelope(nullptr, "failed");
  EXPECT_TRUE(std::regex_match(h.request_id(), std::regex("req-[0-9a-f]{32}")));
  EXPECT_EQ(h.trace_id(), "");
}

TEST(TenantChecks, RequireEnvelopeTenant) {
  struct Case {
    std::string tenant;
    std::string code;  // empty: accepted
    std::string message_or_tenant;
  };
  // Leading and trailing whitespace is trimmed, including a trailing UTF-8 non-breaking space,
  // while whitespace or control characters inside the id are refused. A blank id counts as missing
  // and fails authentication rather than validation. In "a:b c" the colon message wins over the
  // space, so the delimiter is checked first.
  const Case cases[] = {
      {"  acme  ", "", "acme"},
      {"acme\xC2\xA0", "", "acme"},
      {"   ", "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"", "QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"},
      {"ac me", "QUOR_INVALID_TENANT",
       "tenant_id must not contain whitespace or control characters"},
      {"acme:eu", "QUOR_INVALID_TENANT", "tenant_id contains reserved delimiter ':'"},
      {"a:b c", "QUOR_INVALID_TENANT", "tenant_id contains reserved delimiter ':'"},
      {std::string("acme\0", 5), "QUOR_INVALID_TENANT",
       "tenant_id must not contain whitespace or control characters"},
      {"ac\xC2\x85me", "QUOR_INVALID_TENANT",
       "tenant_id must not contain whitespace or control characters"},
  };
  for (const auto& c : cases) {
    const auto env = envelope_with_tenant(c.tenant);
    const auto r = require_envelope_tenant(&env);
    if (c.code.empty()) {
      EXPECT_TRUE(r.ok()) << c.tenant;
      EXPECT_EQ(r.tenant, c.message_or_tenant);
    } else {
      ASSERT_FALSE(r.ok()) << c.tenant;
      EXPECT_EQ(r.error->code(), c.code) << c.tenant;
      EXPECT_EQ(r.error->message(), c.message_or_tenant) << c.tenant;
      // Every rejection, whichever code it carries, is marked not retryable.
      EXPECT_FALSE(r.error->retryable());
    }
  }
  // A missing envelope is treated like a missing tenant.
  const auto none = require_envelope_tenant(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error->code(), "QUOR_UNAUTHENTICATED");
}

TEST(TenantChecks, ValidateTenantIdDirectly) {
  // Called directly, a blank id gives INVALID_TENANT with a shorter message, not the
  // UNAUTHENTICATED code that require_envelope_tenant reports for the same input.
  auto e = validate_tenant_id(" \t");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), "QUOR_INVALID_TENANT");
  EXPECT_EQ(e->message(), "tenant_id is required");
  EXPECT_EQ(validate_tenant_id("acme"), nullptr);
}

TEST(TenantChecks, EnsureTenantScope) {
  const auto padded = envelope_with_tenant(" acme ");
  // The caller's tenant from the envelope is trimmed before comparison, so " acme " matches
  // "acme"; a null result means the scope is allowed.
  EXPECT_EQ(ensure_tenant_scope("acme", &padded), nullptr);

  const auto plain = envelope_with_tenant("acme");
  // The resource tenant is compared as given, so " acme" fails against "acme", and the error
  // context keeps that untrimmed value.
  auto e = ensure_tenant_scope(" acme", &plain);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), "QUOR_FORBIDDEN_TENANT_SCOPE");
  EXPECT_EQ(e->message(), "resource tenant scope mismatch");
  EXPECT_EQ(e->context().at("resource_tenant_id"), " acme");
  EXPECT_EQ(e->context().at("caller_tenant_id"), "acme");

  // With no envelope the caller tenant is empty and even an empty resource tenant is refused, both
  // context entries being empty strings.
  e = ensure_tenant_scope("", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->context().at("resource_tenant_id"), "");
  EXPECT_EQ(e->context().at("caller_tenant_id"), "");
}

TEST(Helpers, PrincipalAndErrors) {
  v1::Envelope e;
  e.set_principal_id("  bob ");
  // The principal is trimmed, and a null envelope gives an empty string rather than an error.
  EXPECT_EQ(envelope_principal_id(&e), "bob");
  EXPECT_EQ(envelope_principal_id(nullptr), "");
  const auto f = error_forbidden("nope");
  EXPECT_EQ(f.code(), "QUOR_FORBIDDEN");
  EXPECT_EQ(f.message(), "nope");
  EXPECT_FALSE(f.retryable());
  EXPECT_TRUE(f.context().empty());
}

TEST(Helpers, HexDigest) {
  std::array<std::uint8_t, 32> d{};
  // Each byte becomes two lowercase hex digits, so 32 bytes give 64 characters; bytes 0 to 31
  // start with "000102" and end with "1d1e1f".
  EXPECT_EQ(hex_digest(d), std::string(64, '0'));
  for (int i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(i);
  const auto h = hex_digest(d);
  EXPECT_EQ(h.substr(0, 6), "000102");
  EXPECT_EQ(h.substr(58), "1d1e1f");
}

TEST(Helpers, ClockIsMilliseconds) {
  const auto a = now_unix_ms();
  // The bounds catch a wrong unit: a time in seconds falls far below the lower bound and one in
  // microseconds far above the upper.
  EXPECT_GT(a, 1'600'000'000'000);
  EXPECT_LT(a, 10'000'000'000'000);
}

}  // namespace
}  // namespace quor::runtime
