#pragma once
// The gRPC channel of one hub session: the endpoint's target, plain HTTP/2 or TLS with the
// trust anchor and client identity the TLS variables name, and the keep-alive settings the hub
// accepts. Failures are texts, shown in the hub client's log line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "services/hub_link/hub_calls.h"
#include "state/runtime_config.h"

namespace quor::runtime::hub_link {

struct SetupError {
  std::string text;
};

// The variables the TLS set-up reads, each trimmed, absent when unset, not valid Unicode or
// blank. Read at the start of every session.
struct HubTlsVariables {
  std::optional<std::string> domain_name;      // QUOR_FEDERATION_TLS_DOMAIN_NAME
  std::optional<std::string> federation_ca;    // QUOR_FEDERATION_TLS_CA_PATH
  std::optional<std::string> client_ca;        // QUOR_TLS_CLIENT_CA_PATH
  std::optional<std::string> federation_cert;  // QUOR_FEDERATION_TLS_CERT_PATH
  std::optional<std::string> federation_key;   // QUOR_FEDERATION_TLS_KEY_PATH
  std::optional<std::string> server_cert;      // QUOR_TLS_CERT_PATH
  std::optional<std::string> server_key;       // QUOR_TLS_KEY_PATH
};
HubTlsVariables hub_tls_variables(const EnvLookup& env);

// TLS exactly when the endpoint, leading white space skipped, begins with "https://" in any
// letter case.
bool hub_uses_tls(std::string_view endpoint);

// The host the hub's certificate is checked against, taken from the endpoint.
std::variant<std::string, SetupError> hub_tls_host(std::string_view endpoint);

// The gRPC target ("host:port") of the endpoint.
std::variant<std::string, SetupError> hub_target(std::string_view endpoint);

// Which files the TLS set-up reads, decided before any is read.
struct HubTlsFiles {
  std::string server_name;
  std::optional<std::string> ca_path;
  // Certificate and key.
  std::optional<std::pair<std::string, std::string>> identity;
};
std::variant<HubTlsFiles, SetupError> hub_tls_files(std::string_view endpoint,
                                                    const HubTlsVariables& variables);

// Builds the session's channel, not yet connected. Reads the PEM files of a TLS endpoint:
// blocking, so it runs on the blocking pool.
std::variant<HubChannel, SetupError> open_hub_channel(std::string_view endpoint,
                                                      const HubTlsVariables& variables);

}  // namespace quor::runtime::hub_link
