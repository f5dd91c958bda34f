/*
 * Checks open_call and open_stream. Both take request identity from the envelope and then run one
 * of four gates (none, tenant, caller, admin) against the envelope and the bearer metadata.
 * OpeningFixture registers two bearer tokens in the shared token registry, and request_for builds
 * a GetNodeRequest with or without an envelope. A table of cases drives open_call so that each
 * gate's pass and refusal paths are compared field by field against the reply and the returned
 * Opening. open_stream is checked separately because it has no reply to fill.
 */
#include "services/common/opening.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quor/v1/control.pb.h"
#include "services/common/token_registry.h"
#include "support/state_fixture.h"

namespace quor::runtime {
namespace {

using quor::testing::StateFixture;

// Both tokens belong to tenant "acme". They are stored under token_digest of their text, so a
// lookup from the raw "Bearer" header must digest it the same way.
struct OpeningFixture : StateFixture {
  OpeningFixture() {
    add_token("quor_tok_reader", "alice", {"reader"});
    add_token("quor_tok_admin", "root", {"tenant.admin"});
  }

  void add_token(const std::string& text, const std::string& principal,
                 std::vector<std::string> scopes) {
    BearerToken token;
    token.tenant_id = "acme";
    token.principal_id = principal;
    token.scopes = std::move(scopes);
    // An expiry one minute past the fixture clock's current time keeps both tokens valid for the
    // whole test.
    token.expires_at_unix_ms = clock->now_unix_ms() + 60'000;
    state().tokens->insert_or_assign(token_digest(text), std::move(token));
  }
};

// An empty optional yields a request with no envelope at all, which is how the cases reach the
// missing-tenant refusal. The fixed ids "req-7" and "trace-7" let the test see that they are
// copied into the reply header.
v1::GetNodeRequest request_for(std::optional<std::string> tenant, const std::string& principal) {
  v1::GetNodeRequest request;
  if (tenant) {
    request.mutable_envelope()->set_request_id("req-7");
    request.mutable_envelope()->set_trace_id("trace-7");
    request.mutable_envelope()->set_tenant_id(*tenant);
    request.mutable_envelope()->set_principal_id(principal);
  }
  return request;
}

TEST(OpenCall, FillsTheHeaderAndRunsTheNamedGate) {
  struct Case {
    const char* name;
    Gate gate;
    std::optional<std::string> tenant;  // nothing: no envelope at all
    std::string principal;
    std::string token;  // "": no authorization entry
    std::string code;   // "": the gate lets the call through
    std::string message;
    std::string opened_tenant;
  };
  // The none gate passes even the malformed tenant "a:b". The tenant gate trims " acme " to "acme"
  // and rejects the ':' delimiter. The caller gate compares the token's principal with the
  // envelope's, and the admin gate also needs the "tenant.admin" scope.
  const std::vector<Case> cases = {
      {"none without envelope", Gate::none, std::nullopt, "", "", "", "", ""},
      {"none ignores a bad tenant", Gate::none, "a:b", "", "", "", "", ""},
      {"tenant trimmed", Gate::tenant, " acme ", "", "", "", "", "acme"},
      {"tenant without envelope", Gate::tenant, std::nullopt, "", "", "QUOR_UNAUTHENTICATED",
       "tenant_id is required in envelope", ""},
      {"tenant malformed", Gate::tenant, "a:b", "", "", "QUOR_INVALID_TENANT",
       "tenant_id contains reserved delimiter ':'", ""},
      {"caller with token", Gate::caller, "acme", "alice", "quor_tok_reader", "", "", "acme"},
      {"caller without token", Gate::caller, "acme", "alice", "", "QUOR_UNAUTHENTICATED",
       "authorization bearer token is required", ""},
      {"caller of another principal", Gate::caller, "acme", "bob", "quor_tok_reader",
       "QUOR_FORBIDDEN", "bearer token principal does not match envelope principal", ""},
      {"admin without admin scope", Gate::admin, "acme", "alice", "quor_tok_reader",
       "QUOR_FORBIDDEN", "admin scope is required for admin operation", ""},
      {"admin with admin scope", Gate::admin, "acme", "root", "quor_tok_admin", "", "", "acme"},
  };
  OpeningFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationContext call;
    // Only cases with token text get an authorization entry, formatted as "Bearer " followed by
    // the token.
    if (!c.token.empty()) call.metadata.emplace("authorization", "Bearer " + c.token);
    const v1::GetNodeRequest request = request_for(c.tenant, c.principal);
    v1::GetNodeResponse reply;
    const Opening opening = open_call(f.ctx, request, call, reply, c.gate);

    // The opening points at the request's own envelope, compared by address, and is null when the
    // request has none.
    EXPECT_EQ(opening.envelope, c.tenant ? &request.envelope() : nullptr);
    EXPECT_EQ(reply.header().status(), "completed");
    if (c.tenant) {
      EXPECT_EQ(reply.header().request_id(), "req-7");
      EXPECT_EQ(reply.header().trace_id(), "trace-7");
    } else {
      // Without an envelope the header still gets a request id, here checked only for its "req-"
      // prefix.
      EXPECT_TRUE(reply.header().request_id().starts_with("req-"));
    }
    // A refusal shows up twice, as a false ok() and as an error on the reply, and no refusal here
    // is marked retryable.
    EXPECT_EQ(opening.ok(), c.code.empty());
    EXPECT_EQ(reply.has_error(), !c.code.empty());
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_FALSE(reply.error().retryable());
    EXPECT_EQ(opening.tenant, c.opened_tenant);
    // Only the caller and admin gates resolve a principal, and only when the gate lets the call
    // through; in every other case principal_id stays empty.
    const bool checks_caller = c.gate == Gate::caller || c.gate == Gate::admin;
    EXPECT_EQ(opening.caller.principal_id, checks_caller && opening.ok() ? c.principal : "");
  }
}

TEST(OpenStream, RunsTheGateWithoutAReply) {
  OpeningFixture f;
  const OperationContext call;
  const v1::GetNodeRequest good = request_for("acme", "");
  const Opening opened = open_stream(f.ctx, envelope_of(good), call, Gate::tenant);
  EXPECT_TRUE(opened.ok());
  EXPECT_EQ(opened.tenant, "acme");

  const v1::GetNodeRequest bad = request_for("a:b", "");
  EXPECT_FALSE(open_stream(f.ctx, envelope_of(bad), call, Gate::tenant).ok());
  // stream_refusal takes no arguments; the test expects it to give UNAUTHENTICATED with the
  // missing-tenant message.
  const Status refusal = stream_refusal();
  EXPECT_EQ(refusal.code, StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refusal.message, "tenant_id is required in envelope");
}

}  // namespace
}  // namespace quor::runtime
