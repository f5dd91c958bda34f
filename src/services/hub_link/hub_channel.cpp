#include "services/hub_link/hub_channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace quor::runtime::hub_link {

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Narrows a view into the caller's buffer without copying, so the result lives only as long as
// that buffer; all-space input becomes empty.
std::string_view trim_view(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The endpoint without its "https://" or "http://" and without any path.
std::string_view authority_of(std::string_view endpoint) {
  std::string_view rest = trim_view(endpoint);
  if (starts_with_ascii_nocase(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (starts_with_ascii_nocase(rest, "http://")) {
    rest.remove_prefix(7);
  }
  return rest.substr(0, rest.find('/'));
}

// Binary mode keeps the PEM bytes unchanged; nullopt when the file cannot be opened or the stream
// went bad while copying. An existing empty file yields an empty string, not nullopt.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace

// Only collects the trimmed values; which variable wins over another is decided later in
// hub_tls_files.
HubTlsVariables hub_tls_variables(const EnvLookup& env) {
  HubTlsVariables tls;
  tls.domain_name = env_trimmed_text(env, "QUOR_FEDERATION_TLS_DOMAIN_NAME");
  tls.federation_ca = env_trimmed_text(env, "QUOR_FEDERATION_TLS_CA_PATH");
  tls.client_ca = env_trimmed_text(env, "QUOR_TLS_CLIENT_CA_PATH");
  tls.federation_cert = env_trimmed_text(env, "QUOR_FEDERATION_TLS_CERT_PATH");
  tls.federation_key = env_trimmed_text(env, "QUOR_FEDERATION_TLS_KEY_PATH");
  tls.server_cert = env_trimmed_text(env, "QUOR_TLS_CERT_PATH");
  tls.server_key = env_trimmed_text(env, "QUOR_TLS_KEY_PATH");
  return tls;
}

bool hub_uses_tls(std::string_view endpoint) {
  while (!endpoint.empty() && std::isspace(static_cast<unsigned char>(endpoint.front()))) {
    endpoint.remove_prefix(1);
  }
  return starts_with_ascii_nocase(endpoint, "https://");
}

std::variant<std::string, SetupError> hub_tls_host(std::string_view endpoint) {
  const std::string_view authority = trim_view(authority_of(endpoint));
  if (authority.empty()) return SetupError{"federation hub endpoint must include a host"};
  std::string_view host;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return SetupError{"federation hub endpoint has invalid IPv6 authority"};
    }
    // Whatever follows the closing bracket, such as a port, is dropped; "[]" leaves an empty host,
    // refused below.
    host = authority.substr(1, close - 1);
  } else {
    host = authority;
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      const std::string_view port = authority.substr(colon + 1);
      bool digits = true;
      // An empty port counts as all digits, so "hub:" also loses its colon.
      for (char c : port) digits = digits && c >= '0' && c <= '9';
      if (digits) host = authority.substr(0, colon);
    }
  }
  host = trim_view(host);
  if (host.empty()) return SetupError{"federation hub endpoint host is empty"};
  return std::string(host);
}

std::variant<std::string, SetupError> hub_target(std::string_view endpoint) {
  const std::string_view trimmed = trim_view(endpoint);
  const bool has_known_scheme =
      starts_with_ascii_nocase(trimmed, "https://") || starts_with_ascii_nocase(trimmed, "http://");
  if (!has_known_scheme && trimmed.find("://") != std::string_view::npos) {
    return SetupError{"invalid hub endpoint: unsupported scheme in " + std::string(trimmed)};
  }
  const std::string_view authority = authority_of(trimmed);
  if (authority.empty()) return SetupError{"invalid hub endpoint: empty authority"};
  // The endpoint was trimmed only at its ends, so space can still sit inside the authority, as in
  // "hub :443".
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      return SetupError{"invalid hub endpoint: white space in authority"};
    }
  }
  return std::string(authority);
}

// Precedence: a set domain name beats the endpoint host and skips host parsing entirely; the
// federation CA beats the client CA; a complete federation cert/key pair beats the server pair. A
// half-set pair is refused rather than falling through. With only the federation cert set, the
// server pair is never tried. No identity at all is allowed and leaves identity empty.
std::variant<HubTlsFiles, SetupError> hub_tls_files(std::string_view endpoint,
                                                    const HubTlsVariables& variables) {
  HubTlsFiles files;
  if (variables.domain_name) {
    files.server_name = *variables.domain_name;
  } else {
    auto host = hub_tls_host(endpoint);
    if (auto* error = std::get_if<SetupError>(&host)) return *error;
    files.server_name = std::get<std::string>(std::move(host));
  }
  files.ca_path = variables.federation_ca ? variables.federation_ca : variables.client_ca;
  const auto& fed_cert = variables.federation_cert;
  const auto& fed_key = variables.federation_key;
  if (fed_cert && fed_key) {
    files.identity = std::make_pair(*fed_cert, *fed_key);
  } else if (fed_cert || fed_key) {
    return SetupError{
        "QUOR_FEDERATION_TLS_CERT_PATH and QUOR_FEDERATION_TLS_KEY_PATH must both be set"};
  } else if (variables.server_cert && variables.server_key) {
    files.identity = std::make_pair(*variables.server_cert, *variables.server_key);
  } else if (variables.server_cert || variables.server_key) {
    return SetupError{
        "QUOR_TLS_CERT_PATH and QUOR_TLS_KEY_PATH must both be set when reused for federation "
        "client identity"};
  }
  return files;
}

std::variant<HubChannel, SetupError> open_hub_channel(std::string_view endpoint,
                                                      const HubTlsVariables& variables) {
  auto target = hub_target(endpoint);
  if (auto* error = std::get_if<SetupError>(&target)) return *error;

  grpc::ChannelArguments args;
  // Pings every 10 s, treats the connection as dead after 5 s without an answer, and keeps pinging
  // while no call is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Pings go on while the watch stream is idle; the hub allows that.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Each session gets a connection of its own, not one left over from the previous session.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (!hub_uses_tls(endpoint)) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    auto planned = hub_tls_files(endpoint, variables);
    if (auto* error = std::get_if<SetupError>(&planned)) return *error;
    const HubTlsFiles& files = std::get<HubTlsFiles>(planned);
    grpc::SslCredentialsOptions options;
    // Without a CA path the root certificates stay empty, and the check below refuses the set-up.
    if (files.ca_path) {
      auto pem = read_file(*files.ca_path);
      if (!pem) return SetupError{"failed to read federation client CA pem at " + *files.ca_path};
      options.pem_root_certs = std::move(*pem);
    }
    if (files.identity) {
      // Both files are read before either is stored, and the error names whichever path failed.
      auto cert = read_file(files.identity->first);
      if (!cert) {
        return SetupError{"failed to read federation client cert pem at " + files.identity->first};
      }
      auto key = read_file(files.identity->second);
      if (!key) {
        return SetupError{"failed to read federation client key pem at " + files.identity->second};
      }
      options.pem_cert_chain = std::move(*cert);
      options.pem_private_key = std::move(*key);
    }
    // The configured anchor is the only one: gRPC would otherwise fall back to the system's
    // roots, which the hub's certificate must not be checked against.
    if (options.pem_root_certs.empty()) {
      // An existing but empty CA file also ends here, since read_file returns an empty string for
      // it.
      return SetupError{
          "no trust anchor for the federation hub: set QUOR_FEDERATION_TLS_CA_PATH or "
          "QUOR_TLS_CLIENT_CA_PATH"};
    }
    credentials = grpc::SslCredentials(options);
    // The server-name check uses files.server_name, while the connection itself goes to the
    // host:port target.
    args.SetSslTargetNameOverride(files.server_name);
  }
  return grpc::CreateCustomChannel(std::get<std::string>(target), credentials, args);
}

}  // namespace quor::runtime::hub_link
