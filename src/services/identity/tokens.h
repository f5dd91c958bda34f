#pragma once
// Bearer token issuance, rotation and revocation, and the caller's view of itself. Tokens live
// in `RuntimeState::tokens`, keyed by the SHA-256 of their text; the text itself is only ever
// handed to the caller that receives it.

#include <asio.hpp>
#include <cstdint>
#include <string_view>

#include "quor/v1/identity.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::identity {

// Every token text starts with this nine-character prefix.
inline constexpr std::string_view kTokenPrefix = "quor_tok_";
// The longest lifetime a request may ask for.
inline constexpr std::int64_t kMaxRequestedTokenTtlSeconds = 86400;

// now + seconds * 1000, held at the int64 limits instead of overflowing.
std::int64_t expiry_after_seconds(std::int64_t now_unix_ms, std::int64_t seconds);

asio::awaitable<Outcome<v1::IssueTokenResponse>> handle_issue_token(
    const RuntimeContext& ctx, v1::IssueTokenRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::RotateTokenResponse>> handle_rotate_token(
    const RuntimeContext& ctx, v1::RotateTokenRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::RevokeTokenResponse>> handle_revoke_token(
    const RuntimeContext& ctx, v1::RevokeTokenRequest request, OperationContext& call);
asio::awaitable<Outcome<v1::WhoAmIResponse>> handle_who_am_i(const RuntimeContext& ctx,
                                                                  v1::WhoAmIRequest request,
                                                                  OperationContext& call);

}  // namespace quor::runtime::identity
