#pragma once
// The envelope a caller puts on a request: its tenant and, when given, its principal.

#include <string>

#include "quor/v1/common.pb.h"

namespace quor::testing {

inline v1::Envelope envelope(const std::string& tenant, const std::string& principal = "") {
  v1::Envelope e;
  e.set_tenant_id(tenant);
  e.set_principal_id(principal);
  return e;
}

template <typename Request>
Request with_envelope(Request request, const std::string& tenant,
                      const std::string& principal = "") {
  *request.mutable_envelope() = envelope(tenant, principal);
  return request;
}

}  // namespace quor::testing
