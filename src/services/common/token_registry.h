#pragma once
// The registry of issued bearer tokens. Every service's caller check reads it, so it sits beside
// the runtime's shared parts rather than inside the identity state; only identity's token
// operations change it.

#include "runtime/sync/sharded_map.h"
#include "services/common/bearer_token.h"

namespace quor::runtime {

struct TokenRegistry : sync::ShardedMap<TokenDigest, BearerToken, TokenDigestHash> {};

}  // namespace quor::runtime
