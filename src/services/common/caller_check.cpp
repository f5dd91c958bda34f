/*
 * Implements the caller check: authorize_caller_identity takes the envelope's tenant and
 * principal, parses the "authorization" metadata entry into a bearer token, and looks up the
 * token's SHA-256 digest through authorize_bearer_token. It then compares the stored record's
 * principal and tenant with the envelope's. authorize_admin runs that same check and then requires
 * an admin or global admin scope on the token. Scope tests compare whole strings against two fixed
 * sets, with no prefix matching. authorize_token_owner and check_identity_tenant_scope only
 * compare values the caller already holds.
 */
#include "services/common/caller_check.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/common/operation.h"
#include "services/common/request.h"
#include "services/common/token_registry.h"
#include "state/runtime_state.h"

namespace quor::runtime {

namespace {

// Both sets contain "*", so a token carrying it passes has_admin_scope and has_global_admin_scope
// alike.
constexpr std::array<std::string_view, 4> kAdminScopes = {"*", "admin", "tenant.admin",
                                                          "identity.admin"};
constexpr std::array<std::string_view, 4> kGlobalAdminScopes = {
    "*", "platform.admin", "tenant.admin.global", "identity.admin.global"};

bool any_scope_in(const std::vector<std::string>& scopes,
                  const std::array<std::string_view, 4>& set) {
  // True when some scope equals a member of the set byte for byte, so "Admin" or "admin " do not
  // match; an empty scope list gives false.
  return std::any_of(scopes.begin(), scopes.end(), [&set](const std::string& scope) {
    return std::find(set.begin(), set.end(), scope) != set.end();
  });
}

std::unique_ptr<v1::Error> unauthenticated(std::string message) {
  return std::make_unique<v1::Error>(error_unauthenticated(std::move(message)));
}

std::unique_ptr<v1::Error> forbidden(std::string message) {
  return std::make_unique<v1::Error>(error_forbidden(std::move(message)));
}

std::unique_ptr<v1::Error> principal_tenant_required() {
  return unauthenticated("principal and tenant are required in envelope");
}

// Only space and tab separate words; every other control byte is already refused by the byte check
// in parse_bearer.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The token of an "authorization" value, or the error its form gives.
std::unique_ptr<v1::Error> parse_bearer(std::string_view value, std::string_view& token) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Every byte must be printable ASCII (0x20 to 0x7E) or a tab; anything else refuses the header
    // before it is split.
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) {
      return unauthenticated("authorization header must be valid ASCII");
    }
  }
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // Splits on runs of blanks, so leading, trailing and repeated blanks produce no empty words: "
  // Bearer  abc " yields {"Bearer", "abc"}.
  while (pos < value.size()) {
    while (pos < value.size() && is_blank(value[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && !is_blank(value[pos])) ++pos;
    if (pos > start) words.push_back(value.substr(start, pos - start));
  }
  // Exactly two words, the first "bearer" in any case: "Bearer a b" and a bare "Bearer" are both
  // refused.
  if (words.size() != 2 || !equals_ignoring_ascii_case(words[0], "bearer")) {
    return unauthenticated("authorization header must be in format: Bearer <token>");
  }
  // `token` points into `value`, so it is valid only while the header text lives.
  token = words[1];
  return nullptr;
}

}  // namespace

bool has_admin_scope(const std::vector<std::string>& scopes) {
  return any_scope_in(scopes, kAdminScopes);
}

bool has_global_admin_scope(const std::vector<std::string>& scopes) {
  return any_scope_in(scopes, kGlobalAdminScopes);
}

TokenDigest token_digest(std::string_view token_text) {
  TokenDigest digest;
  // The digest covers the raw bytes, untrimmed, so "abc" and "abc " are different registry keys.
  const auto bytes = security::sha256(token_text);
  static_assert(sizeof(bytes) == sizeof(digest.bytes));
  std::memcpy(digest.bytes.data(), bytes.data(), digest.bytes.size());
  return digest;
}

TokenResult authorize_bearer_token(const RuntimeContext& ctx, std::string_view token_text) {
  TokenResult result;
  // A token that is empty once trimmed is reported as missing rather than looked up.
  if (trim_unicode(token_text).empty()) {
    result.error = unauthenticated("authorization bearer token is required");
    return result;
  }
  auto found = ctx.state->tokens->get(token_digest(token_text));
  if (!found) {
    result.error = unauthenticated("authorization bearer token is invalid");
    return result;
  }
  // Expiry is exclusive: a token whose expires_at_unix_ms equals the clock's current value already
  // counts as expired; revoked and expired tokens get the same message.
  if (found->revoked || found->expires_at_unix_ms <= ctx.clock->now_unix_ms()) {
    result.error = unauthenticated("authorization bearer token is expired or revoked");
    return result;
  }
  result.token = std::move(*found);
  return result;
}

CallerResult authorize_caller_identity(const RuntimeContext& ctx, const v1::Envelope* envelope,
                                       const OperationContext& call) {
  CallerResult result;
  // The tenant is checked first, so an envelope lacking both tenant and principal reports the
  // tenant error.
  TenantResult tenant = require_envelope_tenant(envelope);
  if (!tenant.ok()) {
    result.error = std::move(tenant.error);
    return result;
  }
  std::string principal = envelope_principal_id(envelope);
  if (principal.empty()) {
    result.error = principal_tenant_required();
    return result;
  }
  // Only the first "authorization" entry counts; any later entries with the same key are ignored.
  const auto header = call.metadata_value("authorization");
  if (!header) {
    result.error = unauthenticated("authorization bearer token is required");
    return result;
  }
  std::string_view token_text;
  if (auto error = parse_bearer(*header, token_text)) {
    result.error = std::move(error);
    return result;
  }
  TokenResult token = authorize_bearer_token(ctx, token_text);
  if (!token.ok()) {
    result.error = std::move(token.error);
    return result;
  }
  // The principal must match exactly; no scope lets a token act for a different principal.
  if (token.token.principal_id != principal) {
    result.error = forbidden("bearer token principal does not match envelope principal");
    return result;
  }
  // A token of another tenant passes only with a global admin scope, not a plain one such as
  // "tenant.admin"; the identity then carries the envelope's tenant, not the token's.
  if (token.token.tenant_id != tenant.tenant && !has_global_admin_scope(token.token.scopes)) {
    result.error = forbidden("bearer token tenant does not match envelope tenant");
    return result;
  }
  result.identity =
      CallerIdentity{std::move(tenant.tenant), std::move(principal), std::move(token.token)};
  return result;
}

CallerResult authorize_admin(const RuntimeContext& ctx, const v1::Envelope* envelope,
                             const OperationContext& call) {
  CallerResult result = authorize_caller_identity(ctx, envelope, call);
  // Checked only after the caller check succeeded; either scope set suffices, so "platform.admin"
  // passes here too.
  if (result.ok() && !has_admin_scope(result.identity.token.scopes) &&
      !has_global_admin_scope(result.identity.token.scopes)) {
    result.error = forbidden("admin scope is required for admin operation");
  }
  return result;
}

std::unique_ptr<v1::Error> authorize_token_owner(std::string_view caller_tenant,
                                                 std::string_view caller_principal,
                                                 const BearerToken& caller_token,
                                                 std::string_view target_tenant,
                                                 std::string_view target_principal) {
  if (caller_tenant.empty() || caller_principal.empty()) return principal_tenant_required();
  // The presented token must belong to the named caller in both tenant and principal before the
  // target is considered.
  if (caller_token.tenant_id != caller_tenant || caller_token.principal_id != caller_principal) {
    return forbidden("presented token does not match caller identity");
  }
  if (target_tenant.empty() || target_principal.empty()) {
    return forbidden("target token ownership scope is invalid");
  }
  // Tenants must match whatever the scopes; global admin scopes are not consulted here, so acting
  // on another tenant's tokens is refused.
  if (caller_tenant != target_tenant) return forbidden("caller tenant does not match token tenant");
  // The owner passes with no scope at all; anyone else in the tenant needs an admin scope from the
  // non-global set.
  if (caller_principal == target_principal || has_admin_scope(caller_token.scopes)) return nullptr;
  return forbidden("caller is not token owner and presented token has no admin scope");
}

std::unique_ptr<v1::Error> check_identity_tenant_scope(std::string_view caller_tenant,
                                                       std::string_view requested_tenant) {
  // An empty caller tenant fails even when the requested tenant is empty too.
  if (!caller_tenant.empty() && caller_tenant == requested_tenant) return nullptr;
  return forbidden("tenant scope mismatch for identity operation");
}

}  // namespace quor::runtime
