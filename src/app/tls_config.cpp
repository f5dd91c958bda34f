/*
 * Turns the TLS settings into gRPC server credentials at start-up. The certificate, key and
 * optional client CA are read as whole files and the rules pairing them are checked before OpenSSL
 * parses any PEM text, so a read failure is reported before a parse failure. Without a certificate
 * the listener serves plaintext.
 */
#include "app/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <grpcpp/security/server_credentials.h>
#include <sstream>

namespace quor::runtime::app {

namespace {

// Reads the file in binary mode; on an open or read failure it leaves the errno text in os_error
// and returns nothing.
std::optional<std::string> read_whole_file(const std::string& path, std::string& os_error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    os_error = std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    os_error = std::strerror(errno);
    return std::nullopt;
  }
  return ss.str();
}

// Describes the oldest queued OpenSSL error and then clears the whole queue, so a later message
// never picks up a leftover code.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "no further detail";
  char buf[256] = {0};
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Checks that the certificate chain and key parse and belong together.
std::optional<std::string> check_identity(const std::string& cert_pem, const std::string& key_pem) {
  // Only the first certificate in the chain text is parsed, and the key is matched against that
  // one.
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return "invalid TLS certificate: " + openssl_error();
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    X509_free(cert);
    return "invalid TLS private key: " + openssl_error();
  }
  const bool match = X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!match) {
    // The mismatch can leave entries on OpenSSL's error queue; clearing them keeps them out of a
    // later openssl_error message.
    ERR_clear_error();
    return std::string("invalid TLS configuration: private key does not match certificate");
  }
  return std::nullopt;
}

std::optional<std::string> check_ca(const std::string& ca_pem) {
  BioPtr bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())), BIO_free);
  // Only the first certificate of the CA text is parsed; any after it go unchecked here.
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return "invalid TLS client CA certificate: " + openssl_error();
  X509_free(cert);
  return std::nullopt;
}

}  // namespace

std::variant<TlsOutcome, RunError> configure_tls(const TlsSettings& settings) {
  const std::string& cert_path = settings.cert_path;
  const std::string& key_path = settings.key_path;
  const std::string& ca_path = settings.client_ca_path;
  const bool enforce_mtls = settings.enforce_mtls;
  const bool client_ca = !ca_path.empty();

  TlsOutcome outcome;
  grpc::SslServerCredentialsOptions options;
  // Both paths or neither: a certificate without its key, or the reverse, is refused before any
  // file is read.
  if (cert_path.empty() != key_path.empty()) {
    return RunError{"QUOR_TLS_CERT_PATH and QUOR_TLS_KEY_PATH must both be set", {}};
  }
  if (!cert_path.empty()) {
    std::string os_error;
    const auto cert = read_whole_file(cert_path, os_error);
    if (!cert) return RunError{"failed to read cert pem at " + cert_path, {os_error}};
    const auto key = read_whole_file(key_path, os_error);
    if (!key) return RunError{"failed to read key pem at " + key_path, {os_error}};
    options.pem_key_cert_pairs.push_back({*key, *cert});
    // The client CA is read only together with a certificate; with it, every client must present a
    // certificate the CA verifies.
    if (client_ca) {
      const auto ca = read_whole_file(ca_path, os_error);
      if (!ca) return RunError{"failed to read client CA pem at " + ca_path, {os_error}};
      options.pem_root_certs = *ca;
      options.client_certificate_request =
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    outcome.tls = true;
  }

  if (enforce_mtls && !outcome.tls) {
    return RunError{
        "mTLS required: configure QUOR_TLS_CERT_PATH + QUOR_TLS_KEY_PATH + "
        "QUOR_TLS_CLIENT_CA_PATH or set QUOR_ENFORCE_MTLS=false for development",
        {}};
  }
  // Example: certificate and key set, no CA path, enforce_mtls true: TLS is on, but this check
  // fails start-up.
  if (enforce_mtls && !client_ca) {
    return RunError{"mTLS required: QUOR_TLS_CLIENT_CA_PATH must be configured", {}};
  }
  // A CA path without a certificate is never read: the listener still serves plaintext.
  if (!outcome.tls) {
    outcome.credentials = grpc::InsecureServerCredentials();
    return outcome;
  }
  if (auto bad = check_identity(options.pem_key_cert_pairs[0].cert_chain,
                                options.pem_key_cert_pairs[0].private_key)) {
    return RunError{*bad, {}};
  }
  if (client_ca) {
    if (auto bad = check_ca(options.pem_root_certs)) return RunError{*bad, {}};
  }
  outcome.client_verification = client_ca;
  outcome.credentials = grpc::SslServerCredentials(options);
  return outcome;
}

}  // namespace quor::runtime::app
