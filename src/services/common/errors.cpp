#include "services/common/errors.h"

#include <utility>

#include "runtime/text.h"

namespace quor::runtime {

v1::Error error_new(std::string_view code, std::string message, bool retryable) {
  v1::Error e;
  e.set_code(std::string(code));
  // Messages quote outside input (a reader's "last read" token, a name); the field is a
  // protobuf string, which every client refuses to decode unless it is valid UTF-8.
  e.set_message(is_valid_utf8(message) ? std::move(message) : to_valid_utf8(message));
  e.set_retryable(retryable);
  return e;
}

v1::Error error_forbidden(std::string message) {
  return error_new(kCodeForbidden, std::move(message), false);
}

v1::Error error_unauthenticated(std::string message) {
  return error_new(kCodeUnauthenticated, std::move(message), false);
}

v1::Error error_tenant_scope(std::string message) {
  return error_new(kCodeForbiddenTenantScope, std::move(message), false);
}

v1::Error error_tenant_scope_mismatch(std::string_view resource_tenant,
                                      std::string_view caller_tenant) {
  v1::Error e = error_tenant_scope();
  (*e.mutable_context())["resource_tenant_id"] = std::string(resource_tenant);
  (*e.mutable_context())["caller_tenant_id"] = std::string(caller_tenant);
  return e;
}

}  // namespace quor::runtime
