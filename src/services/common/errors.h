#pragma once
// The error records the services share: one builder per record, and one spelling for each code
// and text that more than one handler or service uses.

#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace quor::runtime {

inline constexpr std::string_view kCodeForbidden = "QUOR_FORBIDDEN";
inline constexpr std::string_view kCodeForbiddenTenantScope = "QUOR_FORBIDDEN_TENANT_SCOPE";
inline constexpr std::string_view kCodeUnauthenticated = "QUOR_UNAUTHENTICATED";
inline constexpr std::string_view kCodeInvalidTenant = "QUOR_INVALID_TENANT";
inline constexpr std::string_view kCodeNodeNotFound = "QUOR_NODE_NOT_FOUND";

inline constexpr std::string_view kTextTenantScopeMismatch = "resource tenant scope mismatch";
inline constexpr std::string_view kTextTenantRequired = "tenant_id is required in envelope";

// Any error record: a code, a message and the retryable flag, with an empty context.
v1::Error error_new(std::string_view code, std::string message, bool retryable);

// "QUOR_FORBIDDEN", not retryable.
v1::Error error_forbidden(std::string message);

// "QUOR_UNAUTHENTICATED", not retryable.
v1::Error error_unauthenticated(std::string message);

// "QUOR_FORBIDDEN_TENANT_SCOPE", not retryable, with an empty context.
v1::Error error_tenant_scope(std::string message = std::string(kTextTenantScopeMismatch));

// "QUOR_FORBIDDEN_TENANT_SCOPE" "resource tenant scope mismatch" naming both tenants in its
// context ("resource_tenant_id", "caller_tenant_id").
v1::Error error_tenant_scope_mismatch(std::string_view resource_tenant,
                                      std::string_view caller_tenant);

}  // namespace quor::runtime
