#pragma once
// Shared set-up of the identity tests: a state with a manual clock, tokens put straight into the
// registry, and runners for operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/common/operation.h"
#include "services/common/caller_check.h"
#include "services/common/token_registry.h"
#include "support/envelopes.h"
#include "support/operation_calls.h"
#include "support/run_outcome.h"
#include "support/state_fixture.h"

namespace quor::testing {

struct IdentityFixture : StateFixture {
  // Puts a live token into the registry under `text`.
  void add_token(const std::string& text, const std::string& tenant, const std::string& principal,
                 std::vector<std::string> scopes, std::int64_t ttl_ms = 3'600'000,
                 const std::string& principal_type = "user") {
    runtime::BearerToken token;
    token.tenant_id = tenant;
    token.principal_id = principal;
    token.principal_type = principal_type;
    token.node_id = principal_type == "node" ? principal : "";
    token.scopes = std::move(scopes);
    token.expires_at_unix_ms = clock->now_unix_ms() + ttl_ms;
    state().tokens->insert_or_assign(runtime::token_digest(text), std::move(token));
  }

  // Runs a unary operation to its outcome.
  template <typename Op, typename Request>
  auto outcome_of(Op op, Request request, runtime::OperationContext call_context = {}) {
    return run_outcome(op(ctx, std::move(request), call_context));
  }

  // Runs a unary operation and returns its reply (the operation must not end with a status).
  template <typename Op, typename Request>
  auto call(Op op, Request request, runtime::OperationContext call_context = {}) {
    return call_unary(ctx, op, std::move(request), std::move(call_context));
  }
};

}  // namespace quor::testing
