/*
 * Builds the Opening each handler starts from. open_envelope copies the envelope into the reply
 * header with status "completed", then run_gate applies the named gate and records its tenant or
 * caller identity. The refusal travels back through an out-pointer, so open_stream, which passes
 * none, keeps only the refused flag.
 */
#include "services/common/opening.h"

#include <utility>

#include "services/common/errors.h"

namespace quor::runtime {

namespace {

constexpr std::string_view kCompleted = "completed";

// Runs `gate` on `opening`; the refusal, if any.
std::unique_ptr<v1::Error> run_gate(const RuntimeContext& ctx, const OperationContext& call,
                                    Gate gate, Opening& opening) {
  switch (gate) {
    case Gate::none:
      return nullptr;
    case Gate::tenant: {
      TenantResult tenant = require_envelope_tenant(opening.envelope);
      // The tenant is copied before its error is examined, so a refused Opening still carries
      // whatever require_envelope_tenant returned.
      opening.tenant = std::move(tenant.tenant);
      return std::move(tenant.error);
    }
    case Gate::caller:
    case Gate::admin: {
      CallerResult caller = gate == Gate::admin
                                ? authorize_admin(ctx, opening.envelope, call)
                                : authorize_caller_identity(ctx, opening.envelope, call);
      if (!caller.ok()) return std::move(caller.error);
      // The tenant is copied before `caller.identity` is moved, so it ends up in both
      // `opening.tenant` and `opening.caller`.
      opening.tenant = caller.identity.tenant_id;
      opening.caller = std::move(caller.identity);
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

Opening open_envelope(const RuntimeContext& ctx, const v1::Envelope* envelope,
                      const OperationContext& call, Gate gate, v1::ResponseHeader* header,
                      std::unique_ptr<v1::Error>* refusal) {
  Opening opening;
  opening.envelope = envelope;
  // The header is filled before the gate runs, so a refused reply still echoes the envelope's
  // fields.
  if (header != nullptr) *header = response_header_from_envelope(envelope, kCompleted);
  std::unique_ptr<v1::Error> error = run_gate(ctx, call, gate, opening);
  opening.refused = error != nullptr;
  if (refusal != nullptr) *refusal = std::move(error);
  return opening;
}

Opening open_stream(const RuntimeContext& ctx, const v1::Envelope* envelope,
                    const OperationContext& call, Gate gate) {
  return open_envelope(ctx, envelope, call, gate, nullptr, nullptr);
}

Status stream_refusal() {
  return Status(StatusCode::UNAUTHENTICATED, std::string(kTextTenantRequired));
}

}  // namespace quor::runtime
