/*
 * Issues, rotates, revokes and describes bearer tokens. Tokens sit in the shared token registry
 * keyed by token_digest of their text, and the text itself appears only in the reply that creates
 * it. Issuing needs an authorized caller whose rights cover the request. The exception is the
 * bootstrap path: the first token of a runtime with no tokens and no tenants, guarded by a check
 * made once before taking a lock and once again under it. Rotation and revocation go through
 * authorize_token_owner against the target token's tenant and principal.
 */
#include "services/identity/tokens.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/text.h"
#include "services/common/caller_check.h"
#include "services/common/opening.h"
#include "services/common/request.h"
#include "services/common/token_registry.h"
#include "services/identity/identity_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

namespace {

// Every token created by issuing here gets this trust level; a rotated token keeps the level of
// the one it replaces.
constexpr std::int32_t kIssuedTrustLevel = 3;
// What WhoAmI reports when the caller check fails.
constexpr std::int32_t kUnknownTrustLevel = 2;

// A fresh token text: the prefix and a version-4 UUID as 32 hex digits.
std::string new_token_text() {
  const std::string id = new_prefixed_id("t");
  // Drops the first two characters of the generated id before adding kTokenPrefix.
  return std::string(kTokenPrefix) + id.substr(2);
}

// Stores `record` under a fresh text and returns the text.
std::string insert_token(RuntimeState& state, BearerToken record) {
  std::string text = new_token_text();
  // The registry key is the digest, not the token text itself.
  state.tokens->insert_or_assign(token_digest(text), std::move(record));
  return text;
}

BearerToken token_record(const std::string& principal_id, const std::string& principal_type,
                         std::string tenant_id, std::vector<std::string> scopes,
                         std::int64_t expires_at_unix_ms) {
  BearerToken token;
  token.principal_id = principal_id;
  token.principal_type = principal_type;
  token.tenant_id = std::move(tenant_id);
  // Only principals of type "node" get a node id, and it is their principal id.
  token.node_id = principal_type == "node" ? principal_id : std::string();
  token.scopes = std::move(scopes);
  token.expires_at_unix_ms = expires_at_unix_ms;
  token.trust_level = kIssuedTrustLevel;
  return token;
}

// The tenant of a bootstrap token when the request qualifies for one, else empty: no token and
// no tenant yet, an envelope naming a valid tenant and the requested principal, and an admin
// scope asked for.
std::string bootstrap_tenant(const RuntimeState& state, const v1::Envelope* envelope,
                             std::string_view requested_principal,
                             const std::vector<std::string>& scopes) {
  // This first test runs without the lock as a cheap filter; the caller repeats the emptiness test
  // under bootstrap_lock before inserting.
  if (!state.tokens->empty() || !state.identity->tenants.empty() || envelope == nullptr) return {};
  const TenantResult tenant = require_envelope_tenant(envelope);
  if (!tenant.ok()) return {};
  const std::string principal = envelope_principal_id(envelope);
  // The envelope's principal must equal the requested one exactly, so bootstrap only issues a
  // token to the principal making the call, and only when some admin scope is asked for.
  if (principal.empty() || principal != requested_principal || !has_admin_scope(scopes)) return {};
  return tenant.tenant;
}

// The bootstrap test and insertion run under this lock so that concurrent bootstrap calls make
// one token between them.
std::mutex& bootstrap_lock() {
  static std::mutex mu;
  return mu;
}

// The rights a caller needs to issue the requested token; nullptr when it has them. Granting a
// global admin scope takes a global admin scope, so that no admin of one tenant can mint a token
// that reaches every tenant.
std::unique_ptr<v1::Error> check_issue_rights(const CallerIdentity& caller,
                                              const v1::IssueTokenRequest& request,
                                              const std::vector<std::string>& scopes) {
  const std::vector<std::string>& held = caller.token.scopes;
  const bool admin = has_admin_scope(held);
  // A caller without an admin scope may only issue tokens for its own principal id.
  if (request.principal_id() != caller.principal_id && !admin) {
    return std::make_unique<v1::Error>(error_forbidden(
        "issuing token for another principal requires admin scope on presented token"));
  }
  // An empty scope list counts as within the held scopes.
  const bool within_held = std::all_of(scopes.begin(), scopes.end(), [&held](const auto& s) {
    return std::find(held.begin(), held.end(), s) != held.end();
  });
  const bool escalates = has_global_admin_scope(scopes) && !has_global_admin_scope(held);
  // A non-admin holding {read} and asking {read, write} is refused. A tenant admin may ask for
  // scopes it lacks, but asking for a global admin scope without holding one is refused even for
  // an admin.
  if ((!admin && !within_held) || escalates) {
    return std::make_unique<v1::Error>(
        error_forbidden("requested scopes exceed scopes granted to presented token"));
  }
  return nullptr;
}

}  // namespace

std::int64_t expiry_after_seconds(std::int64_t now_unix_ms, std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t millis = 0;
  // Both the product and the sum clamp to the int64 bounds instead of wrapping. For example, now
  // 1000 with seconds -5 gives -4000, while a huge positive seconds gives INT64_MAX.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis)) {
    millis = seconds > 0 ? kMax : kMin;
  }
  std::int64_t expiry = 0;
  if (__builtin_add_overflow(now_unix_ms, millis, &expiry)) expiry = millis > 0 ? kMax : kMin;
  return expiry;
}

asio::awaitable<Outcome<v1::IssueTokenResponse>> handle_issue_token(const RuntimeContext& ctx,
                                                                    v1::IssueTokenRequest request,
                                                                    OperationContext& call) {
  v1::IssueTokenResponse reply;
  // The first token of a fresh runtime needs no caller, so the caller check is no gate here: its
  // refusal counts only when the request does not bootstrap.
  const Opening opening = open_call(ctx, request, call, reply, Gate::none);
  const v1::Envelope* envelope = opening.envelope;
  // The caller check always runs, even when the request may bootstrap; its result is consulted
  // only on the normal path.
  CallerResult caller = authorize_caller_identity(ctx, envelope, call);
  const std::string requested_principal(trim_unicode(request.principal_id()));
  if (requested_principal.empty()) {
    *reply.mutable_error() =
        error_new("QUOR_PRINCIPAL_REQUIRED", "principal_id is required", false);
    co_return reply;
  }
  std::vector<std::string> scopes(request.scopes().begin(), request.scopes().end());
  RuntimeState& state = *ctx.state;
  const std::int64_t now = ctx.clock->now_unix_ms();
  // A positive ttl_seconds is capped at kMaxRequestedTokenTtlSeconds; zero or a negative value
  // falls back to the configured default.
  const std::int64_t ttl =
      request.ttl_seconds() > 0
          ? std::min<std::int64_t>(request.ttl_seconds(), kMaxRequestedTokenTtlSeconds)
          : state.config.token_default_ttl_seconds;
  const std::int64_t expires_at = expiry_after_seconds(now, ttl);

  std::string token_text;
  std::string tenant = bootstrap_tenant(state, envelope, requested_principal, scopes);
  if (!tenant.empty()) {
    std::lock_guard lock(bootstrap_lock());
    // Rechecked under the lock. If another call inserted a token, or a tenant appeared, after
    // bootstrap_tenant ran, token_text stays empty and this request falls through to the normal
    // path, which needs a valid caller.
    if (state.tokens->empty() && state.identity->tenants.empty()) {
      token_text =
          insert_token(state, token_record(request.principal_id(), request.principal_type(), tenant,
                                           scopes, expires_at));
    }
  }
  if (token_text.empty()) {
    if (!caller.ok()) {
      *reply.mutable_error() = std::move(*caller.error);
      co_return reply;
    }
    if (auto error = check_issue_rights(caller.identity, request, scopes)) {
      *reply.mutable_error() = std::move(*error);
      co_return reply;
    }
    // A normally issued token takes the caller's tenant, never one named by the request.
    token_text = insert_token(state, token_record(request.principal_id(), request.principal_type(),
                                                  caller.identity.tenant_id, scopes, expires_at));
  }
  reply.set_token(std::move(token_text));
  reply.set_expires_at_unix_ms(expires_at);
  for (std::string& scope : scopes) reply.add_scopes(std::move(scope));
  reply.set_principal_id(request.principal_id());
  reply.set_principal_type(request.principal_type());
  co_return reply;
}

asio::awaitable<Outcome<v1::RotateTokenResponse>> handle_rotate_token(
    const RuntimeContext& ctx, v1::RotateTokenRequest request, OperationContext& call) {
  v1::RotateTokenResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::caller);
  if (!opening.ok()) co_return reply;
  RuntimeState& state = *ctx.state;
  const TokenDigest key = token_digest(request.current_token());
  const auto not_found = [] { return error_new("QUOR_TOKEN_NOT_FOUND", "token not found", false); };
  std::optional<BearerToken> target = state.tokens->get(key);
  if (!target) {
    *reply.mutable_error() = not_found();
    co_return reply;
  }
  const CallerIdentity& who = opening.caller;
  if (auto error = authorize_token_owner(who.tenant_id, who.principal_id, who.token,
                                         target->tenant_id, target->principal_id)) {
    *reply.mutable_error() = std::move(*error);
    co_return reply;
  }
  // The removal decides: of two rotations of one token only the one that removes it succeeds.
  if (!state.tokens->erase(key)) {
    *reply.mutable_error() = not_found();
    co_return reply;
  }
  // The successor keeps the old record's principal, tenant, scopes and trust level. Its expiry
  // restarts from now with the configured default lifetime, not the old one.
  BearerToken successor = std::move(*target);
  successor.revoked = false;
  successor.expires_at_unix_ms =
      expiry_after_seconds(ctx.clock->now_unix_ms(), state.config.token_default_ttl_seconds);
  const std::int64_t expires_at = successor.expires_at_unix_ms;
  reply.set_token(insert_token(state, std::move(successor)));
  reply.set_expires_at_unix_ms(expires_at);
  co_return reply;
}

asio::awaitable<Outcome<v1::RevokeTokenResponse>> handle_revoke_token(
    const RuntimeContext& ctx, v1::RevokeTokenRequest request, OperationContext& call) {
  v1::RevokeTokenResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::caller);
  if (!opening.ok()) co_return reply;
  RuntimeState& state = *ctx.state;
  const TokenDigest key = token_digest(request.access_token());
  // An unknown token skips the owner check and ends with revoked false and no error.
  if (std::optional<BearerToken> target = state.tokens->get(key)) {
    const CallerIdentity& who = opening.caller;
    if (auto error = authorize_token_owner(who.tenant_id, who.principal_id, who.token,
                                           target->tenant_id, target->principal_id)) {
      *reply.mutable_error() = std::move(*error);
      co_return reply;
    }
  }
  // revoked reports whether this call removed the record, so a token removed concurrently also
  // reports false.
  reply.set_revoked(state.tokens->erase(key).has_value());
  co_return reply;
}

asio::awaitable<Outcome<v1::WhoAmIResponse>> handle_who_am_i(const RuntimeContext& ctx,
                                                             v1::WhoAmIRequest request,
                                                             OperationContext& call) {
  v1::WhoAmIResponse reply;
  Opening opening = open_call(ctx, request, call, reply, Gate::caller);
  if (!opening.ok()) {
    // The reply keeps the refusal open_call wrote and adds these unknown-caller markers.
    reply.set_credential_kind(kUnknownTrustLevel);
    reply.set_principal_type("unknown");
    co_return reply;
  }
  CallerIdentity& who = opening.caller;
  // opening is local and not used after this, so its fields are moved into the reply.
  reply.set_principal_id(std::move(who.principal_id));
  reply.set_node_id(std::move(who.token.node_id));
  reply.set_tenant_id(std::move(who.tenant_id));
  reply.set_credential_kind(who.token.trust_level);
  for (std::string& scope : who.token.scopes) reply.add_scopes(std::move(scope));
  reply.set_expires_at_unix_ms(who.token.expires_at_unix_ms);
  reply.set_principal_type(std::move(who.token.principal_type));
  co_return reply;
}

}  // namespace quor::runtime::identity
