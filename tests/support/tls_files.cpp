/*
 * Builds a throw-away certificate authority with OpenSSL and writes it out as PEM files. A
 * self-signed CA certificate comes first; the server and client certificates are then each signed
 * with the CA's key. make_cert builds and signs one certificate, add_ext attaches its X509v3
 * extensions, and the two write helpers dump a certificate or an unencrypted private key. Keys and
 * certificates are freed once written, so callers get back only the file paths.
 */
#include "support/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace quor::testing {

namespace {

EVP_PKEY* new_key() {
  // A fresh P-256 elliptic-curve key; a null result becomes an exception, so callers never get a
  // null key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values that refer to the issuer or subject certificate are resolved against the two
  // certificates set here.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("extension failed");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                const char* san, long serial) {
  X509* cert = X509_new();
  // The value 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock skew, until 30 days (86400 × 30 seconds)
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject, and it is
  // signed with its own key below.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert;
  // Only the CA gets a critical CA:TRUE with keyCertSign and cRLSign; the leaf certificates are
  // marked as unable to sign others.
  add_ext(cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san != nullptr) add_ext(cert, issuer_cert, NID_subject_alt_name, san);
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    throw std::runtime_error("signing failed");
  }
  return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// The five file names are fixed, so a second call on the same directory overwrites the earlier
// files.
TlsFiles make_tls_files(const std::filesystem::path& dir) {
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "client.pem",
                 dir / "client.key"};
  EVP_PKEY* ca_key = new_key();
  // Serials 1, 2 and 3 keep the three certificates from the same issuer distinct.
  X509* ca = make_cert(ca_key, "quor test ca", nullptr, nullptr, true, nullptr, 1);
  EVP_PKEY* server_key = new_key();
  X509* server =
      make_cert(server_key, "localhost", ca, ca_key, false, "DNS:localhost,IP:127.0.0.1", 2);
  EVP_PKEY* client_key = new_key();
  X509* client = make_cert(client_key, "quor test client", ca, ca_key, false, nullptr, 3);
  write_cert(files.ca_cert, ca);
  write_cert(files.server_cert, server);
  write_key(files.server_key, server_key);
  write_cert(files.client_cert, client);
  write_key(files.client_key, client_key);
  for (X509* c : {ca, server, client}) X509_free(c);
  for (EVP_PKEY* k : {ca_key, server_key, client_key}) EVP_PKEY_free(k);
  return files;
}

}  // namespace quor::testing
