#pragma once
// The one ICE server entry of a voice transport session: the operator's STUN and TURN URLs and a
// time-limited relay credential that a relay holding the same shared secret checks on its own.
// The username is "<expiry in Unix seconds>:<call id>:<participant id>", the credential the
// base64 HMAC-SHA1 of the username keyed with the secret. The secret is read only here, as the
// HMAC key; it never reaches a reply, an error or a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "quor/v1/voice.pb.h"

namespace quor::runtime {

struct RuntimeConfig;

namespace voice {

inline constexpr std::string_view kCodeRelaySecretMissing = "QUOR_VOICE_RELAY_SECRET_MISSING";
inline constexpr std::string_view kCodeRelayUsernameInvalid = "QUOR_VOICE_RELAY_USERNAME_INVALID";
inline constexpr std::string_view kCodeRelayCredentialInvalid =
    "QUOR_VOICE_RELAY_CREDENTIAL_INVALID";
inline constexpr std::string_view kCodeRelayCredentialExpired =
    "QUOR_VOICE_RELAY_CREDENTIAL_EXPIRED";

// Standard base64 (with padding) of HMAC-SHA1(key, message): always 28 characters.
std::string relay_hmac_sha1(std::string_view key, std::string_view message);

struct RelayIssue {
  std::optional<v1::VoiceIceServer> server;
  std::optional<v1::Error> error;
};

// A fresh entry for a lease of `lease_seconds`: the credential lives as long as the lease, but at
// least 30 seconds and at most the configured credential lifetime (itself at least 30). Fails
// only when no secret is configured (QUOR_VOICE_RELAY_SECRET_MISSING), or when the check of the
// credential just made fails.
RelayIssue issue_relay_credential(const RuntimeConfig& config, std::string_view call_id,
                                  std::string_view participant_id, std::int64_t now_unix_ms,
                                  std::int64_t lease_seconds);

// What a relay would check: a username that starts with an expiry still ahead of `now_unix_ms`
// and equal to `expected_expiry_seconds`, and a credential that matches it (compared in constant
// time). The first failing check's error, or nothing.
std::optional<v1::Error> verify_relay_credential(std::string_view secret, std::string_view username,
                                                 std::string_view credential,
                                                 std::int64_t now_unix_ms,
                                                 std::int64_t expected_expiry_seconds);

}  // namespace voice
}  // namespace quor::runtime
