#pragma once
// Transport security of the listener, decided from the configuration at start-up: none, server
// TLS or mutual TLS.

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/run_error.h"
#include "state/runtime_config.h"

namespace quor::runtime::app {

struct TlsOutcome {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  bool tls = false;
  bool client_verification = false;
};

// The credentials to serve with, or the start-up error. PEM files are read and checked here so
// that an unusable certificate or key fails start-up instead of every handshake.
std::variant<TlsOutcome, RunError> configure_tls(const TlsSettings& settings);

}  // namespace quor::runtime::app
