// The hub client's fixed rules: reconnect backoff, the heartbeat interval bounds, which endpoints
// use TLS and which host their certificate is checked against, which TLS files are read, and the
// envelope of every hub request.

#include <gtest/gtest.h>

#include <variant>

#include "services/federation/hub_client.h"
#include "services/hub_link/hub_channel.h"
#include "services/hub_link/hub_settings.h"

namespace quor::runtime::federation {
namespace {

using hub_link::hub_client_settings;
using hub_link::hub_request_envelope;
using hub_link::hub_tls_files;
using hub_link::hub_tls_host;
using hub_link::hub_uses_tls;
using hub_link::HubChannel;
using hub_link::HubClientSettings;
using hub_link::HubTlsFiles;
using hub_link::HubTlsVariables;
using hub_link::open_hub_channel;
using hub_link::SetupError;

TEST(HubClientBackoffTest, BoundsGrowthAndJitter) {
  // Both bounds are raised to 1000 ms when given lower.
  EXPECT_EQ(reconnect_backoff(500, 800).initial_ms, 1000u);
  EXPECT_EQ(reconnect_backoff(500, 800).maximum_ms, 1000u);

  ReconnectBackoff backoff = reconnect_backoff(5000, 300000);
  // The delay is current_ms plus the jitter argument, capped at maximum_ms, and the failure then
  // doubles current_ms up to the maximum: 5000 + 0 = 5000, then 10000 + 2000 = 12000 with
  // current_ms now 20000.
  EXPECT_EQ(failure_delay_ms(backoff, 0), 5000u);
  EXPECT_EQ(failure_delay_ms(backoff, 2000), 12000u);
  EXPECT_EQ(backoff.current_ms, 20000u);

  backoff.current_ms = 200000;
  // 200000 + 40000 = 240000 fits under the maximum, and doubling 200000 to 400000 is capped at
  // 300000; the next delay, 300000 + 60000, is capped at 300000.
  EXPECT_EQ(failure_delay_ms(backoff, 40000), 240000u);
  EXPECT_EQ(backoff.current_ms, 300000u);
  EXPECT_EQ(failure_delay_ms(backoff, 60000), 300000u);
  EXPECT_EQ(backoff.current_ms, 300000u);
}

TEST(HubClientBackoffTest, TheJoinedIntervalIsBounded) {
  // The interval is clamped to 1000 through 120000 ms; zero and negative values take the floor.
  EXPECT_EQ(heartbeat_interval_ms(0), 1000);
  EXPECT_EQ(heartbeat_interval_ms(-5), 1000);
  EXPECT_EQ(heartbeat_interval_ms(15000), 15000);
  EXPECT_EQ(heartbeat_interval_ms(500000), 120000);
}

TEST(HubChannelTest, TlsFollowsTheScheme) {
  // Leading blanks and the scheme's case are ignored; https turns TLS on, http does not, and an
  // endpoint without a scheme is plain.
  EXPECT_TRUE(hub_uses_tls("  HTTPS://hub:443"));
  EXPECT_TRUE(hub_uses_tls("https://hub"));
  EXPECT_FALSE(hub_uses_tls("http://hub:50051"));
  EXPECT_FALSE(hub_uses_tls("hub:50051"));
}

TEST(HubChannelTest, TheCertificateHostComesFromTheEndpoint) {
  struct Case {
    const char* endpoint;
    const char* host;  // empty when the derivation fails
    const char* error;
  };
  // The host is the authority without scheme, path, and a port that is numeric or empty; brackets
  // around an IPv6 literal are removed. A non-numeric port stays part of the host, as in hub:abc.
  // An unclosed bracket, a missing authority and an empty host each give their own error text.
  const Case cases[] = {
      {"https://hub.example:8443/path", "hub.example", ""},
      {"https://[fd00::1]:8443", "fd00::1", ""},
      {"https://hub:abc", "hub:abc", ""},
      {"https://hub:", "hub", ""},
      {" http://hub ", "hub", ""},
      {"https://[fd00::1:8443", "", "federation hub endpoint has invalid IPv6 authority"},
      {"https:///path", "", "federation hub endpoint must include a host"},
      {"https://:8443", "", "federation hub endpoint host is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto host = hub_tls_host(c.endpoint);
    if (*c.error != '\0') {
      ASSERT_TRUE(std::holds_alternative<SetupError>(host));
      EXPECT_EQ(std::get<SetupError>(host).text, c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(host));
      EXPECT_EQ(std::get<std::string>(host), c.host);
    }
  }
}

TEST(HubChannelTest, TheTlsFilesFollowTheirVariables) {
  HubTlsVariables domain;
  domain.domain_name = "hub.internal";
  // domain_name sets the server name outright, even where the endpoint's host is empty and could
  // not be derived.
  auto named = hub_tls_files("https://:8443", domain);
  ASSERT_TRUE(std::holds_alternative<HubTlsFiles>(named));
  EXPECT_EQ(std::get<HubTlsFiles>(named).server_name, "hub.internal");

  HubTlsVariables fallbacks;
  fallbacks.client_ca = "/ca.pem";
  fallbacks.server_cert = "/server.pem";
  fallbacks.server_key = "/server.key";
  // With no federation-specific files, the general CA and the server certificate and key are
  // reused as CA and client identity.
  auto reused = hub_tls_files("https://hub", fallbacks);
  ASSERT_TRUE(std::holds_alternative<HubTlsFiles>(reused));
  EXPECT_EQ(std::get<HubTlsFiles>(reused).ca_path, "/ca.pem");
  EXPECT_EQ(std::get<HubTlsFiles>(reused).identity->first, "/server.pem");

  HubTlsVariables half_federation = fallbacks;
  half_federation.federation_key = "/fed.key";
  // A half-set federation pair is refused although the server pair in the same variables could
  // have filled it.
  auto refused = hub_tls_files("https://hub", half_federation);
  ASSERT_TRUE(std::holds_alternative<SetupError>(refused));
  EXPECT_EQ(std::get<SetupError>(refused).text,
            "QUOR_FEDERATION_TLS_CERT_PATH and QUOR_FEDERATION_TLS_KEY_PATH must both be set");

  HubTlsVariables half_server;
  half_server.server_cert = "/server.pem";
  // The reused server pair must be complete as well.
  auto half = hub_tls_files("https://hub", half_server);
  ASSERT_TRUE(std::holds_alternative<SetupError>(half));
  EXPECT_EQ(std::get<SetupError>(half).text,
            "QUOR_TLS_CERT_PATH and QUOR_TLS_KEY_PATH must both be set when reused for "
            "federation client identity");
}

TEST(HubChannelTest, UnreadableFilesAreNamed) {
  HubTlsVariables missing;
  missing.federation_ca = "/nonexistent/ca.pem";
  // The files are read when the channel opens, and a missing one is reported with its role and
  // path.
  auto opened = open_hub_channel("https://hub:443", missing);
  ASSERT_TRUE(std::holds_alternative<SetupError>(opened));
  EXPECT_EQ(std::get<SetupError>(opened).text,
            "failed to read federation client CA pem at /nonexistent/ca.pem");
  // A plain endpoint reads none of them.
  EXPECT_TRUE(std::holds_alternative<HubChannel>(open_hub_channel("http://hub:80", missing)));
}

TEST(HubSettingsTest, EveryRequestHasItsOwnIdsAndTheMembersIdentity) {
  // hub_client_settings generates the runtime id, runtime- followed by 36 characters; with no
  // configured settings it returns none.
  HubSettings configured{"http://hub:1", "acme", "edge-1", "tok"};
  const HubClientSettings settings = *hub_client_settings(configured);
  EXPECT_TRUE(settings.runtime_id.starts_with("runtime-"));
  EXPECT_EQ(settings.runtime_id.size(), std::string("runtime-").size() + 36);
  EXPECT_FALSE(hub_client_settings(std::nullopt).has_value());

  const v1::Envelope first = hub_request_envelope(settings, "heartbeat");
  const v1::Envelope second = hub_request_envelope(settings, "heartbeat");
  // Two envelopes for one operation get different request and trace ids, the request id prefixed
  // by the operation name; both carry the tenant, a principal built from the runtime id, priority
  // 0 and no tolvane.
  EXPECT_TRUE(first.request_id().starts_with("heartbeat-req-"));
  EXPECT_TRUE(first.trace_id().starts_with("trace-"));
  EXPECT_NE(first.request_id(), second.request_id());
  EXPECT_NE(first.trace_id(), second.trace_id());
  EXPECT_EQ(first.tenant_id(), "acme");
  EXPECT_EQ(first.principal_id(), "federation-client:" + settings.runtime_id);
  EXPECT_EQ(first.priority(), 0);
  EXPECT_FALSE(first.has_tolvane());
}

}  // namespace
}  // namespace quor::runtime::federation
