/*
 * Implements the helpers request handlers share: wall-clock time, random prefixed identifiers,
 * error values, reply headers and tenant checks against the request envelope. Identifiers draw 16
 * bytes from OpenSSL and throw std::runtime_error when it cannot supply them, so building a header
 * for a request without an id can throw. Tenant checks trim the envelope's ids with trim_unicode
 * before using them, and return a null error pointer on success or a filled v1::Error for the
 * reply.
 */
#include "runtime/helpers.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "runtime/text.h"

namespace quor::runtime {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string random_failure_text() {
  // ERR_get_error takes the oldest entry from OpenSSL's per-thread error queue; 0 means RAND_bytes
  // left no reason, so a fixed text is used.
  const unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) {
    ERR_error_string_n(code, buf, sizeof(buf));
    return buf;
  }
  return "random source unavailable";
}

}  // namespace

std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (since.count() < 0) {
    std::fputs("[quor] WARNING: system clock before UNIX epoch \xE2\x80\x94 timestamps will be 0\n",
               stderr);
    return 0;
  }
  return static_cast<std::int64_t>(ms);
}

std::int64_t SystemClock::now_unix_ms() const { return runtime::now_unix_ms(); }

std::string new_prefixed_id(std::string_view prefix) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without randomness no identifier can be trusted: abort the operation in progress.
    throw std::runtime_error("could not retrieve random bytes for uuid: " + random_failure_text());
  }
  // These two lines mark the bytes as a version-4 UUID of the standard variant: byte 6's high
  // nibble becomes 4 and byte 8's top two bits become 10, which leaves 122 random bits.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string id;
  // One hyphen plus two hex digits for each of the 16 bytes, so prefix "req" gives a 36-character
  // id.
  id.reserve(prefix.size() + 33);
  id.append(prefix);
  id.push_back('-');
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

v1::Error error_new(std::string_view code, std::string_view message, bool retryable) {
  v1::Error e;
  e.set_code(std::string(code));
  e.set_message(std::string(message));
  e.set_retryable(retryable);
  return e;
}

// Takes the message by value and moves it in, where error_new copies its view.
v1::Error error_with_message(std::string_view code, std::string message, bool retryable) {
  v1::Error e;
  e.set_code(std::string(code));
  e.set_message(std::move(message));
  e.set_retryable(retryable);
  return e;
}

v1::Error error_forbidden_msg(std::string message) {
  return error_with_message("QUOR_FORBIDDEN", std::move(message), false);
}

v1::ResponseHeader response_header_from_envelope(const v1::Envelope* envelope,
                                                 std::string_view status) {
  v1::ResponseHeader h;
  // An empty request id counts as absent and gets a fresh "req" id; the trace id is copied
  // whenever an envelope exists, even when it is empty.
  if (envelope != nullptr && !envelope->request_id().empty()) {
    h.set_request_id(envelope->request_id());
  } else {
    h.set_request_id(new_prefixed_id("req"));
  }
  if (envelope != nullptr) h.set_trace_id(envelope->trace_id());
  h.set_status(std::string(status));
  return h;
}

std::unique_ptr<v1::Error> validate_tenant_id(std::string_view tenant_id) {
  auto fail = [](const char* message) {
    return std::make_unique<v1::Error>(error_new("QUOR_INVALID_TENANT", message, false));
  };
  // The checks run on the trimmed text, so whitespace around the id is accepted while whitespace
  // inside it is rejected.
  const std::string_view trimmed = trim_unicode(tenant_id);
  if (trimmed.empty()) return fail("tenant_id is required");
  if (trimmed.find(':') != std::string_view::npos) {
    return fail("tenant_id contains reserved delimiter ':'");
  }
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = next_code_point(trimmed, pos);
    // Rejects C0 controls, DEL, C1 controls (U+0080 to U+009F) and any Unicode whitespace; the
    // loop depends on next_code_point to move pos forward.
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
  // A null envelope and a blank tenant both give QUOR_UNAUTHENTICATED, while a malformed tenant
  // gives QUOR_INVALID_TENANT from validate_tenant_id.
  if (trimmed.empty()) {
    result.error = std::make_unique<v1::Error>(
        error_new("QUOR_UNAUTHENTICATED", "tenant_id is required in envelope", false));
    return result;
  }
  result.error = validate_tenant_id(trimmed);
  // The tenant is stored trimmed, and only when validation passed.
  if (result.ok()) result.tenant = std::string(trimmed);
  return result;
}

std::unique_ptr<v1::Error> ensure_tenant_scope(std::string_view resource_tenant,
                                               const v1::Envelope* envelope) {
  const std::string_view caller =
      envelope != nullptr ? trim_unicode(envelope->tenant_id()) : std::string_view{};
  // Only the caller's id is trimmed, so resource_tenant must match it exactly; an empty caller
  // never matches, even an empty resource tenant.
  if (!caller.empty() && caller == resource_tenant) return nullptr;
  // Both ids go into the error's context, so the reply shows which pair did not match.
  auto e = std::make_unique<v1::Error>(
      error_new("QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch", false));
  (*e->mutable_context())["resource_tenant_id"] = std::string(resource_tenant);
  (*e->mutable_context())["caller_tenant_id"] = std::string(caller);
  return e;
}

std::string envelope_principal_id(const v1::Envelope* envelope) {
  if (envelope == nullptr) return {};
  return std::string(trim_unicode(envelope->principal_id()));
}

// Two lower-case hex digits per byte, high nibble first: 0xAB becomes "ab", giving 64 characters
// in all.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace quor::runtime
