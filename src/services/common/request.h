#pragma once
// What every request handler shares besides its opening: the envelope, reply headers and tenant
// checks. The error records they produce are built in errors.h.

#include <memory>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "services/common/errors.h"

namespace quor::runtime {

// The request's envelope, or null when it carries none.
template <typename Request>
const v1::Envelope* envelope_of(const Request& request) {
  return request.has_envelope() ? &request.envelope() : nullptr;
}

// `envelope` may be null when the request carries none.
v1::ResponseHeader response_header_from_envelope(const v1::Envelope* envelope,
                                                 std::string_view status);

// Result of a check: `ok()` or the error to put into the reply.
struct TenantResult {
  std::string tenant;
  std::unique_ptr<v1::Error> error;
  bool ok() const { return error == nullptr; }
};

// Empty optional-like result: nullptr on success.
std::unique_ptr<v1::Error> validate_tenant_id(std::string_view tenant_id);
TenantResult require_envelope_tenant(const v1::Envelope* envelope);
std::unique_ptr<v1::Error> ensure_tenant_scope(std::string_view resource_tenant,
                                               const v1::Envelope* envelope);
std::string envelope_principal_id(const v1::Envelope* envelope);

}  // namespace quor::runtime
