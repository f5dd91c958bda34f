#pragma once
// Bearer tokens and administrative scopes: the caller check that handlers gated on the caller's
// identity or on an admin scope run before they act, and the rules that go with it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/common.pb.h"
#include "services/common/bearer_token.h"

namespace quor::runtime {

struct RuntimeContext;
struct OperationContext;

// Who the caller is once its token has been checked. `token` is a copy taken during the check.
struct CallerIdentity {
  std::string tenant_id;
  std::string principal_id;
  BearerToken token;
};

struct CallerResult {
  CallerIdentity identity;
  std::unique_ptr<v1::Error> error;
  bool ok() const { return error == nullptr; }
};

struct TokenResult {
  BearerToken token;
  std::unique_ptr<v1::Error> error;
  bool ok() const { return error == nullptr; }
};

// "*", "admin", "tenant.admin", "identity.admin" (exact bytes).
bool has_admin_scope(const std::vector<std::string>& scopes);
// "*", "platform.admin", "tenant.admin.global", "identity.admin.global" (exact bytes).
bool has_global_admin_scope(const std::vector<std::string>& scopes);

// The registry key of a token text.
TokenDigest token_digest(std::string_view token_text);

// Looks a presented token up and checks that it is live; a copy of its record on success.
TokenResult authorize_bearer_token(const RuntimeContext& ctx, std::string_view token_text);

// Envelope tenant and principal, the "authorization: Bearer <token>" metadata entry, the token,
// and the token's principal and tenant against the envelope's (another tenant only with a
// global admin scope). `envelope` may be null.
CallerResult authorize_caller_identity(const RuntimeContext& ctx, const v1::Envelope* envelope,
                                       const OperationContext& call);

// The caller check plus an admin or global admin scope on the caller's token.
CallerResult authorize_admin(const RuntimeContext& ctx, const v1::Envelope* envelope,
                             const OperationContext& call);

// May the caller act on the token of (target_tenant, target_principal)? Its own tokens, or any
// token of its own tenant with an admin scope. nullptr when allowed.
std::unique_ptr<v1::Error> authorize_token_owner(std::string_view caller_tenant,
                                                 std::string_view caller_principal,
                                                 const BearerToken& caller_token,
                                                 std::string_view target_tenant,
                                                 std::string_view target_principal);

// Both tenants non-empty and equal. nullptr when they are.
std::unique_ptr<v1::Error> check_identity_tenant_scope(std::string_view caller_tenant,
                                                       std::string_view requested_tenant);

}  // namespace quor::runtime
