// Relay credentials: the issued entry against an HMAC-SHA1 computed here with OpenSSL's HMAC
// directly, the credential's lifetime, the missing secret, and the checks of a credential in
// their order.

#include "services/voice/relay_credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>
#include <string>
#include <vector>

#include "state/runtime_config.h"
#include "voice/transport_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::kRelaySecret;
using quor::testing::relay_config;

// Standard base64 of HMAC-SHA1(key, message), by OpenSSL's one-shot HMAC and block encoder.
std::string independent_credential(const std::string& key, const std::string& message) {
  // EVP_MAX_MD_SIZE fits any digest OpenSSL offers; for SHA-1, HMAC writes 20 bytes and sets
  // mac_size to 20.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size);
  // Base64 of 20 bytes is 4 × ceil(20 / 3) = 28 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, so 64 bytes leave room.
  unsigned char text[64];
  // The returned length leaves out that NUL, so the string holds exactly the 28 encoded
  // characters.
  const int size = EVP_EncodeBlock(text, mac, static_cast<int>(mac_size));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Milliseconds: 1 700 000 000 s plus 123 ms, so the tests can show the milliseconds kept in expiry
// times and dropped from the username's seconds.
constexpr std::int64_t kNow = 1'700'000'000'123;

TEST(RelayCredentials, TheIssuedCredentialIsTheHmacOfTheUsernameUnderTheSecret) {
  // A 90 s lease from kNow expires at 1 700 000 090 123 ms; the username is that expiry in whole
  // seconds, 1700000090, then the call and participant ids.
  const RelayIssue issue = issue_relay_credential(relay_config(), "c1", "a", kNow, 90);
  ASSERT_FALSE(issue.error) << issue.error->message();
  const v1::VoiceIceServer& server = *issue.server;
  EXPECT_EQ(server.expires_at_unix_ms(), 1'700'000'090'123);
  EXPECT_EQ(server.username(), "1700000090:c1:a");
  EXPECT_EQ(server.credential().size(), 28u);
  EXPECT_EQ(server.credential(), independent_credential(kRelaySecret, "1700000090:c1:a"));
  // The relay id is relay- followed by a lowercase version-4 UUID, whose variant digit is 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(
      server.relay_id(),
      std::regex("relay-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // With no configured urls the entry lists the default STUN url, then the default TURN url.
  EXPECT_EQ(std::vector<std::string>(server.urls().begin(), server.urls().end()),
            (std::vector<std::string>{kDefaultVoiceStunUrl, kDefaultVoiceTurnUrl}));
  // A fresh relay id for every issue.
  EXPECT_NE(issue_relay_credential(relay_config(), "c1", "a", kNow, 90).server->relay_id(),
            server.relay_id());
}

TEST(RelayCredentials, TheHmacAgreesWithOpenSslForEveryKeyLength) {
  // Keys shorter than, equal to and longer than the 64-byte block (a longer key is hashed first).
  for (const std::size_t length : {0u, 1u, 63u, 64u, 65u, 200u}) {
    // An empty key is included; HMAC zero-pads it to the block size like any short key.
    const std::string key(length, 'k');
    EXPECT_EQ(relay_hmac_sha1(key, "1700000090:call:who"),
              independent_credential(key, "1700000090:call:who"))
        << length;
  }
}

TEST(RelayCredentials, LifetimeFollowsTheLeaseBetweenThirtySecondsAndTheLimit) {
  struct Case {
    std::int64_t lease;
    std::int64_t ttl_limit;
    std::int64_t expected_seconds;
  };
  // Traced: the lifetime is the lease raised to at least 30 and cut to the limit, the limit itself
  // raised to at least 30. So 10 and -5 become 30, 5000 is cut to 900, and 600 gives 120 under a
  // limit of 120 and 30 under a limit of 10.
  const Case cases[] = {
      {90, 900, 90},
      {10, 900, 30},
      {-5, 900, 30},
      {5000, 900, 900},
      {600, 120, 120},
      // The configured limit has a floor of 30 too.
      {600, 10, 30},
  };
  for (const Case& c : cases) {
    RuntimeConfig config = relay_config();
    config.voice_relay_credential_ttl_seconds = c.ttl_limit;
    const RelayIssue issue = issue_relay_credential(config, "c1", "a", kNow, c.lease);
    ASSERT_TRUE(issue.server) << c.lease;
    EXPECT_EQ(issue.server->expires_at_unix_ms(), kNow + c.expected_seconds * 1000) << c.lease;
    // The username's seconds drop kNow's 123 ms: a 30 s lifetime expires at 1 700 000 030 123 ms
    // with the username 1700000030:c1:a.
    EXPECT_EQ(issue.server->username(),
              std::to_string((kNow + c.expected_seconds * 1000) / 1000) + ":c1:a");
  }
}

TEST(RelayCredentials, OperatorUrlsAreHandedOutAsConfigured) {
  RuntimeConfig config = relay_config();
  // Configured urls replace both defaults and keep their order.
  config.voice_relay.ice_urls = {"turns:relay.example:5349", "stun:x:3478"};
  const RelayIssue issue = issue_relay_credential(config, "c1", "a", kNow, 90);
  ASSERT_TRUE(issue.server);
  EXPECT_EQ(std::vector<std::string>(issue.server->urls().begin(), issue.server->urls().end()),
            config.voice_relay.ice_urls);
}

TEST(RelayCredentials, WithoutASecretNothingIsIssued) {
  // A default RuntimeConfig carries no relay secret.
  const RelayIssue issue = issue_relay_credential(RuntimeConfig{}, "c1", "a", kNow, 90);
  EXPECT_FALSE(issue.server);
  ASSERT_TRUE(issue.error);
  EXPECT_EQ(code_and_message(*issue.error),
            std::make_pair(std::string("QUOR_VOICE_RELAY_SECRET_MISSING"),
                           std::string("QUOR_VOICE_RELAY_SHARED_SECRET_PRIMARY or "
                                       "QUOR_VOICE_RELAY_SHARED_SECRET is required")));
  EXPECT_TRUE(issue.error->context().empty());
}

TEST(RelayCredentials, VerificationReportsTheFirstFailingCheck) {
  const std::string secret = "s";
  const std::string good_user = "1700000090:c1:a";
  const std::string good = independent_credential(secret, good_user);
  struct Case {
    std::string username, credential;
    std::int64_t expected_expiry;
    std::string code, message;
  };
  const std::string invalid_user = "QUOR_VOICE_RELAY_USERNAME_INVALID";
  const std::string invalid_cred = "QUOR_VOICE_RELAY_CREDENTIAL_INVALID";
  const std::string no_expiry = "voice relay username must start with unix-expiry seconds";
  // The cases follow the checks in order: username empty after trimming, credential empty, a
  // leading expiry that must be digits with an optional sign and fit a 64-bit integer (the
  // 20-digit one does not), expiry against now, the signature, and last the expected expiry. Each
  // earlier case passes a matching expected expiry, so only the check under test fails.
  const Case cases[] = {
      {" \t", "", 1700000090, invalid_user, "voice relay username is empty"},
      {good_user, " ", 1700000090, invalid_cred, "voice relay credential is empty"},
      {":c1:a", good, 1700000090, invalid_user, no_expiry},
      {"+:c1:a", good, 1700000090, invalid_user, no_expiry},
      {"17x:c1:a", good, 1700000090, invalid_user, no_expiry},
      {"99999999999999999999:c1:a", good, 1700000090, invalid_user, no_expiry},
      // Now is 1 700 000 000 s: an expiry at or before it has passed.
      {"1700000000:c1:a", good, 1700000000, "QUOR_VOICE_RELAY_CREDENTIAL_EXPIRED",
       "voice relay credential already expired"},
      {"-5", good, -5, "QUOR_VOICE_RELAY_CREDENTIAL_EXPIRED",
       "voice relay credential already expired"},
      {good_user, good.substr(0, 27), 1700000090, invalid_cred,
       "voice relay credential signature mismatch"},
      {good_user, "A" + good.substr(1), 1700000090, invalid_cred,
       "voice relay credential signature mismatch"},
      {good_user, good, 1700000091, invalid_cred, "voice relay username expiry mismatch"},
  };
  for (const Case& c : cases) {
    const auto refused =
        verify_relay_credential(secret, c.username, c.credential, kNow, c.expected_expiry);
    ASSERT_TRUE(refused) << c.username << " " << c.credential;
    EXPECT_EQ(code_and_message(*refused), std::make_pair(c.code, c.message)) << c.username;
  }
  // With the right username, credential and expected expiry every check passes and no error comes
  // back.
  EXPECT_FALSE(verify_relay_credential(secret, good_user, good, kNow, 1700000090));
  // A username with a "+" sign and surrounding blanks still verifies: its HMAC is over the
  // trimmed text.
  const std::string signed_user = "+1700000090:c1:a";
  EXPECT_FALSE(verify_relay_credential(secret, " " + signed_user + " ",
                                       independent_credential(secret, signed_user), kNow,
                                       1700000090));
}

}  // namespace
}  // namespace quor::runtime::voice
