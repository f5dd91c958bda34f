/*
 * Builds reply headers from a request's envelope and checks the tenant the envelope names.
 * response_header_from_envelope copies the request and trace ids, and mints a new request id when
 * the envelope is null or its id is empty. require_envelope_tenant reports a missing tenant as
 * unauthenticated and passes any other to validate_tenant_id, whose error it returns.
 * ensure_tenant_scope compares a resource's tenant with the caller's. Every function here accepts
 * a null envelope.
 */
#include "services/common/request.h"

#include "runtime/ids.h"
#include "runtime/text.h"

namespace quor::runtime {

v1::ResponseHeader response_header_from_envelope(const v1::Envelope* envelope,
                                                 std::string_view status) {
  v1::ResponseHeader h;
  if (envelope != nullptr && !envelope->request_id().empty()) {
    h.set_request_id(envelope->request_id());
  } else {
    h.set_request_id(new_prefixed_id("req"));
  }
  // The trace id is copied even when it is empty; only a missing envelope leaves it unset.
  if (envelope != nullptr) h.set_trace_id(envelope->trace_id());
  h.set_status(std::string(status));
  return h;
}

std::unique_ptr<v1::Error> validate_tenant_id(std::string_view tenant_id) {
  auto fail = [](const char* message) {
    return std::make_unique<v1::Error>(error_new(kCodeInvalidTenant, message, false));
  };
  // Only the trimmed text is checked, so leading or trailing whitespace is accepted and ignored.
  const std::string_view trimmed = trim_unicode(tenant_id);
  if (trimmed.empty()) return fail("tenant_id is required");
  if (trimmed.find(':') != std::string_view::npos) {
    return fail("tenant_id contains reserved delimiter ':'");
  }
  // next_code_point advances `pos` past each code point it decodes, so the loop visits every code
  // point once.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = next_code_point(trimmed, pos);
    // Covers C0 controls (0x00–0x1F), DEL and the C1 range (0x80–0x9F).
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control || is_unicode_whitespace(c)) {
      return fail("tenant_id must not contain whitespace or control characters");
    }
  }
  return nullptr;
}

TenantResult require_envelope_tenant(const v1::Envelope* envelope) {
  TenantResult result;
  const std::string_view trimmed =
      envelope != nullptr ? trim_unicode(envelope->tenant_id()) : std::string_view{};
  if (trimmed.empty()) {
    result.error =
        std::make_unique<v1::Error>(error_unauthenticated(std::string(kTextTenantRequired)));
    return result;
  }
  // The trimmed view is validated and stored, so the tenant kept is the text without surrounding
  // whitespace.
  result.error = validate_tenant_id(trimmed);
  if (result.ok()) result.tenant = std::string(trimmed);
  return result;
}

std::unique_ptr<v1::Error> ensure_tenant_scope(std::string_view resource_tenant,
                                               const v1::Envelope* envelope) {
  const std::string_view caller =
      envelope != nullptr ? trim_unicode(envelope->tenant_id()) : std::string_view{};
  // An empty caller tenant never matches, even when the resource tenant is also empty.
  if (!caller.empty() && caller == resource_tenant) return nullptr;
  return std::make_unique<v1::Error>(error_tenant_scope_mismatch(resource_tenant, caller));
}

std::string envelope_principal_id(const v1::Envelope* envelope) {
  if (envelope == nullptr) return {};
  return std::string(trim_unicode(envelope->principal_id()));
}

}  // namespace quor::runtime
