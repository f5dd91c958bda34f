#pragma once
// Single use of signed-envelope nonces: per tenant, subject and nonce, the digest of the signing
// text that used it. Within the replay window the same nonce is accepted again only with the
// same signing text (an identical retry); old entries are pruned at most once per prune interval
// and the cache keeps at most its capacity of entries, evicting the oldest.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quor/v1/common.pb.h"
#include "state/runtime_state.h"

namespace quor::runtime::security {

// Length-prefixed tenant, subject and nonce text: "2:t11:s4:AAAA".
std::string nonce_key(std::string_view tenant, std::string_view subject, std::string_view nonce);

// Null when the nonce may be used; otherwise "QUOR_TOLVANE_NONCE_REPLAY" or
// "QUOR_TOLVANE_STATE_POISONED". `now_unix_ms` is the time the envelope's skew check used.
std::unique_ptr<v1::Error> check_nonce_replay(RuntimeState& state, std::string_view tenant,
                                              std::string_view subject, std::string_view nonce,
                                              std::string_view signing_hash,
                                              std::int64_t now_unix_ms);

// Keys whose entries are older than the effective replay window at `now_unix_ms`.
std::vector<std::string> collect_expired_nonces(const RuntimeState& state,
                                                std::int64_t now_unix_ms);

}  // namespace quor::runtime::security
