#pragma once
// The invocation registry's operations: records, the per-tenant request index, and the record a
// keyed refusal leaves behind so that a retry replays it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quor/v1/common.pb.h"
#include "services/invocation/invocation_state.h"

namespace quor::runtime {

struct RuntimeContext;

namespace invocation {

// Stores `record` under its invocation id, replacing any record with that id.
void insert_invocation(InvocationState& state, InvocationRecord record);

// Lets `change` edit the stored record under its entry lock; false when it is gone.
bool update_invocation(InvocationState& state, const std::string& invocation_id,
                       const std::function<void(InvocationRecord&)>& change);

std::optional<InvocationRecord> read_invocation(const InvocationState& state,
                                                const std::string& invocation_id);

// Maps (tenant, request id) to the invocation; a later entry for the pair replaces the earlier.
void index_request(InvocationState& state, std::string_view tenant, std::string_view request_id,
                   std::string_view invocation_id);

// The invocation a caller's reference names: the request index entry of (tenant, reference),
// else the reference itself taken as an invocation id.
std::string resolve_invocation_reference(const InvocationState& state, std::string_view tenant,
                                         std::string_view reference);

// A request refused after its invocation id was fixed.
struct RejectedInvocation {
  std::string request_id{};
  std::string invocation_id{};
  std::string function_name{};
  // Empty when placement had not run.
  std::string node_id{};
  std::string tenant_id{};
  // "rate_limited", "policy_denied", "circuit_open" or empty (no node).
  std::string reason{};
  std::string result{};
  std::string scope_key{};
  v1::Error error{};
};

// With an empty scope key nothing is stored. Otherwise indexes the request, stores a failed
// record (state 6, created = completed = now) and publishes the scope key for it, so that a
// repeat of the request replays the refusal.
void record_rejected_invocation(const RuntimeContext& ctx, RejectedInvocation rejected);

}  // namespace invocation
}  // namespace quor::runtime
