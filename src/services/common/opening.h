#pragma once
// How every handler opens: the reply header from the request's envelope, then the gate the
// handler names. A unary handler writes
//
//   Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
//   if (!opening.ok()) co_return reply;
//
// and finds the refusal already in `reply.error`; a handler whose failed replies carry more
// fields adds them before it returns. Checks a handler makes before its gate's refusal counts
// (a malformed field, a status that ends the call) come between the two lines: the gate has no
// side effects.

#include <memory>
#include <string>

#include "quor/v1/common.pb.h"
#include "services/common/caller_check.h"
#include "services/common/operation.h"
#include "services/common/request.h"

namespace quor::runtime {

struct RuntimeContext;

enum class Gate {
  // No check: the header only.
  none,
  // The envelope names a valid tenant (require_envelope_tenant).
  tenant,
  // The envelope's tenant and principal match a live bearer token (authorize_caller_identity).
  caller,
  // The caller check plus an admin scope on the token (authorize_admin).
  admin,
};

struct Opening {
  // The request's envelope; null when it carries none.
  const v1::Envelope* envelope = nullptr;
  // The caller's tenant (trimmed) once a tenant, caller or admin gate passed; else empty.
  std::string tenant;
  // Who the caller is once a caller or admin gate passed.
  CallerIdentity caller;
  bool refused = false;

  bool ok() const { return !refused; }
};

// The non-template core: fills `*header` (when given) from `envelope` with status "completed",
// then runs `gate`; its refusal goes to `*refusal` (when given).
Opening open_envelope(const RuntimeContext& ctx, const v1::Envelope* envelope,
                      const OperationContext& call, Gate gate, v1::ResponseHeader* header,
                      std::unique_ptr<v1::Error>* refusal);

// Opens a call whose reply has `header` and `error`: fills the header and, on refusal, the error.
template <typename Request, typename Reply>
Opening open_call(const RuntimeContext& ctx, const Request& request, const OperationContext& call,
                  Reply& reply, Gate gate) {
  std::unique_ptr<v1::Error> refusal;
  Opening opening =
      open_envelope(ctx, envelope_of(request), call, gate, reply.mutable_header(), &refusal);
  if (refusal) reply.set_allocated_error(refusal.release());
  return opening;
}

// Opens a streaming call, which has no reply to carry a refusal: the gate alone. A refused
// stream ends with `stream_refusal()`.
Opening open_stream(const RuntimeContext& ctx, const v1::Envelope* envelope,
                    const OperationContext& call, Gate gate);

// UNAUTHENTICATED "tenant_id is required in envelope", whatever the gate found wrong.
Status stream_refusal();

}  // namespace quor::runtime
