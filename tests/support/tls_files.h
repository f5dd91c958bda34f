#pragma once
// A throw-away certificate authority with a server and a client certificate, written as PEM
// files, for tests of the runtime's TLS and mutual-TLS modes.

#include <filesystem>
#include <string>

namespace quor::testing {

struct TlsFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::filesystem::path client_cert;
  std::filesystem::path client_key;
};

// Writes fresh keys and certificates into `dir`; the server certificate names 127.0.0.1 and
// localhost.
TlsFiles make_tls_files(const std::filesystem::path& dir);

}  // namespace quor::testing
