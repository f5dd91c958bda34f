// Federation over TLS between real quor_runtime processes: a hub serving TLS with a certificate
// from a test authority, and members whose hub address is https://. A member that trusts that
// authority joins and has its nodes listed; a member that trusts another authority, or checks the
// hub's certificate against a name it does not carry, never joins.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/bound_abilities.h"
#include "e2e/federation_views.h"
#include "support/e2e_harness.h"
#include "support/tls_files.h"

namespace quor::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTlsTenant = "acme";
constexpr const char* kTlsToken = "tls-join-token";

class FederationTlsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = make_temp_dir("quor-e2e-fedtls");
    files_ = make_tls_files(certs_);
    RuntimeOptions options;
    options.env = {{"QUOR_FEDERATION_JOIN_TOKEN", kTlsToken},
                   {"QUOR_FEDERATION_HEARTBEAT_INTERVAL_MS", "1000"},
                   {"QUOR_TLS_CERT_PATH", files_.server_cert.string()},
                   {"QUOR_TLS_KEY_PATH", files_.server_key.string()}};
    hub_ = RuntimeProcess::start(options);
    ASSERT_TRUE(hub_->wait_listening()) << hub_->stderr_text();
    ASSERT_NE(hub_->stdout_text().find("transport tls enabled"), std::string::npos)
        << hub_->stdout_text();
    grpc::SslCredentialsOptions trust;
    trust.pem_root_certs = read_file(files_.ca_cert);
    hub_channel_ = grpc::CreateChannel(hub_->address(), grpc::SslCredentials(trust));
    ASSERT_TRUE(
        hub_channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
        << hub_->stderr_text();
  }

  void TearDown() override { fs::remove_all(certs_); }

  // A member with a node of its own, started with `env` on top of the hub address and token.
  std::unique_ptr<RuntimeProcess> member(const std::string& label, const std::string& endpoint,
                                         const std::map<std::string, std::string>& env) {
    RuntimeOptions options = member_options(endpoint, kTlsTenant, label, kTlsToken);
    for (const auto& [name, value] : env) options.env[name] = value;
    auto runtime = RuntimeProcess::start(options);
    EXPECT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
    BoundAbilities(runtime->channel()).register_node(kTlsTenant, label + "-node");
    return runtime;
  }

  std::string https_endpoint() const { return "https://127.0.0.1:" + std::to_string(hub_->port()); }

  fs::path certs_;
  TlsFiles files_;
  std::unique_ptr<RuntimeProcess> hub_;
  std::shared_ptr<grpc::Channel> hub_channel_;
};

TEST_F(FederationTlsE2e, AMemberTrustingTheHubsAuthorityJoinsOverTls) {
  // The scheme's letter case does not matter, and the certificate is checked against the host
  // taken from the address, without its port and path.
  auto edge = member("edge-tls", "HTTPS://localhost:" + std::to_string(hub_->port()) + "/fed",
                     {{"QUOR_FEDERATION_TLS_CA_PATH", files_.ca_cert.string()}});
  EXPECT_TRUE(edge->wait_for_stdout("federation: joined hub", std::chrono::seconds(20)))
      << edge->stdout_text();
  EXPECT_TRUE(eventually([&] {
    return owner_label(hub_channel_, kTlsTenant, "edge-tls-node") == "edge-tls";
  })) << edge->stdout_text();
}

TEST_F(FederationTlsE2e, AMemberThatCannotVerifyTheHubNeverJoins) {
  fs::create_directories(certs_ / "stranger");
  const TlsFiles stranger = make_tls_files(certs_ / "stranger");
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"edge-other-ca", {{"QUOR_FEDERATION_TLS_CA_PATH", stranger.ca_cert.string()}}},
      {"edge-other-name",
       {{"QUOR_FEDERATION_TLS_CA_PATH", files_.ca_cert.string()},
        {"QUOR_FEDERATION_TLS_DOMAIN_NAME", "hub.example.invalid"}}},
  };
  // Started side by side: each refused attempt lasts the whole connect time-out.
  std::vector<std::unique_ptr<RuntimeProcess>> members;
  for (const Case& c : cases) members.push_back(member(c.label, https_endpoint(), c.env));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    RuntimeProcess& edge = *members[i];
    EXPECT_TRUE(edge.wait_for_stdout("federation: hub connection error", std::chrono::seconds(30)))
        << edge.stdout_text();
    const std::string out = edge.stdout_text();
    EXPECT_NE(out.find("failed to connect to the hub at " + https_endpoint()), std::string::npos)
        << out;
    EXPECT_EQ(out.find("federation: joined hub"), std::string::npos) << out;
    EXPECT_EQ(owner_label(hub_channel_, kTlsTenant, cases[i].label + "-node"), "");
  }
}

}  // namespace
}  // namespace quor::testing
