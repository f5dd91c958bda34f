#pragma once
// The helpers every request handler shares: clock, identifiers, reply headers, error values
// and tenant checks.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"

namespace quor::runtime {

// Milliseconds since the Unix epoch, truncated; 0 (with a warning line) before the epoch.
std::int64_t now_unix_ms();

// The time source held by the runtime context; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
};

// prefix + "-" + 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_prefixed_id(std::string_view prefix);

v1::Error error_new(std::string_view code, std::string_view message, bool retryable);
v1::Error error_with_message(std::string_view code, std::string message, bool retryable);
v1::Error error_forbidden_msg(std::string message);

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

std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

}  // namespace quor::runtime
