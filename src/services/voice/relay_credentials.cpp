/*
 * Issues and checks relay credentials for voice transport sessions. Issuing clamps the requested
 * lease into the allowed lifetime, builds the username from the expiry second and the ids, signs
 * it with relay_hmac_sha1, and then passes its own output through verify_relay_credential before
 * returning it. Verifying parses the expiry with username_expiry, rejects an expired or mismatched
 * one, and recomputes the signature to compare it.
 */
#include "services/voice/relay_credentials.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/voice/transport_sessions.h"
#include "state/runtime_config.h"

namespace quor::runtime::voice {

namespace {

// The leading decimal integer of a username (up to its first colon), with at most one sign.
std::optional<std::int64_t> username_expiry(std::string_view username) {
  // When there is no colon, find gives npos and substr keeps the whole username. Example:
  // "1700:c:p" yields "1700".
  std::string_view digits = username.substr(0, username.find(':'));
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulated negatively so that the int64 minimum fits.
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Any overflow rejects the username instead of wrapping around.
    if (__builtin_mul_overflow(value, std::int64_t{10}, &value) ||
        __builtin_sub_overflow(value, std::int64_t{c - '0'}, &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

v1::Error invalid_credential(std::string message) {
  return error_new(kCodeRelayCredentialInvalid, std::move(message), false);
}

}  // namespace

std::string relay_hmac_sha1(std::string_view key, std::string_view message) {
  return security::base64_encode(security::hmac_sha1(key, message));
}

RelayIssue issue_relay_credential(const RuntimeConfig& config, std::string_view call_id,
                                  std::string_view participant_id, std::int64_t now_unix_ms,
                                  std::int64_t lease_seconds) {
  // Example with a configured 600: a lease of 900 gives 600 and a lease of 120 gives 120. A lease
  // under kMinLeaseSeconds gives kMinLeaseSeconds.
  const std::int64_t limit = std::max(config.voice_relay_credential_ttl_seconds, kMinLeaseSeconds);
  const std::int64_t ttl =
      lease_seconds < kMinLeaseSeconds ? kMinLeaseSeconds : std::min(lease_seconds, limit);
  const std::int64_t expires_at = unix_ms_after_seconds(now_unix_ms, ttl);
  // Division truncates, so the username's expiry second is at or before expires_at. For example,
  // 1000030500 ms becomes 1000030.
  const std::int64_t expiry_seconds = expires_at / 1000;

  std::string username = std::to_string(expiry_seconds);
  username.push_back(':');
  username.append(call_id);
  username.push_back(':');
  username.append(participant_id);

  const SecretText& secret = config.voice_relay.shared_secret;
  // Checked before any HMAC is computed; on this path no server entry is returned.
  if (secret.empty()) {
    return {std::nullopt,
            error_new(kCodeRelaySecretMissing,
                      "QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY or QUOR_VOICE_RELAY_SHARED_SECRET "
                      "is required",
                      false)};
  }
  std::string credential = relay_hmac_sha1(secret.reveal(), username);

  v1::VoiceIceServer server;
  server.mutable_urls()->Add(config.voice_relay.ice_urls.begin(),
                             config.voice_relay.ice_urls.end());
  server.set_relay_id(new_hyphenated_id("relay"));
  // The check uses the same clock and expiry, so a credential it rejects is never handed out and
  // the partly built server is dropped.
  if (auto refused = verify_relay_credential(secret.reveal(), username, credential, now_unix_ms,
                                             expiry_seconds)) {
    return {std::nullopt, std::move(refused)};
  }
  server.set_username(std::move(username));
  server.set_credential(std::move(credential));
  server.set_expires_at_unix_ms(expires_at);
  return {std::move(server), std::nullopt};
}

std::optional<v1::Error> verify_relay_credential(std::string_view secret, std::string_view username,
                                                 std::string_view credential,
                                                 std::int64_t now_unix_ms,
                                                 std::int64_t expected_expiry_seconds) {
  // The trimmed username is both parsed and signed. The credential is trimmed only for the
  // emptiness test and is compared as given.
  username = trim_unicode(username);
  if (username.empty()) {
    return error_new(kCodeRelayUsernameInvalid, "voice relay username is empty", false);
  }
  if (trim_unicode(credential).empty())
    return invalid_credential("voice relay credential is empty");
  const std::optional<std::int64_t> expiry = username_expiry(username);
  if (!expiry) {
    return error_new(kCodeRelayUsernameInvalid,
                     "voice relay username must start with unix-expiry seconds", false);
  }
  // Compared in whole seconds, so a credential counts as expired from the start of its expiry
  // second. For example, 1000030999 ms against expiry 1000030 is expired.
  if (now_unix_ms / 1000 >= *expiry) {
    return error_new(kCodeRelayCredentialExpired, "voice relay credential already expired", false);
  }
  const std::string expected = relay_hmac_sha1(secret, username);
  // Lengths first, then every byte: the time taken says nothing about where they differ.
  const bool same = expected.size() == credential.size() &&
                    CRYPTO_memcmp(expected.data(), credential.data(), expected.size()) == 0;
  if (!same) return invalid_credential("voice relay credential signature mismatch");
  // Checked after the signature, so a username altered in its expiry fails as a signature mismatch
  // first.
  if (*expiry != expected_expiry_seconds) {
    return invalid_credential("voice relay username expiry mismatch");
  }
  return std::nullopt;
}

}  // namespace quor::runtime::voice
