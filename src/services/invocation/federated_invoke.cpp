// The hand-off of an admitted Invoke whose node another runtime owns. Every way out ends in the
// terminal recording, like a local failure.

#include <utility>

#include "services/common/errors.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/invoke_admitted.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

constexpr std::uint32_t kHopLimit = 4;

}  // namespace

asio::awaitable<v1::InvokeResponse> run_federated_invoke(const RuntimeContext& ctx,
                                                         AdmittedInvoke admitted) {
  InvocationState& st = *ctx.state->invocation;
  if (admitted.hop_count >= kHopLimit) {
    admitted.start.scheduling_reason = "federation_hop_limit_exceeded";
    TerminalRecord record = new_terminal_record(ctx, std::move(admitted.start));
    mark_terminal_failed(
        record, error_new("QUOR_FEDERATION_HOP_LIMIT_EXCEEDED",
                          "federation hop limit exceeded (" + std::to_string(admitted.hop_count) +
                              " >= " + std::to_string(kHopLimit) + ")",
                          false));
    record.detail_json = R"({"reason":"federation_hop_limit_exceeded"})";
    co_return co_await complete_invocation(ctx, std::move(record));
  }
  update_invocation(st, admitted.start.invocation_id, [](InvocationRecord& r) {
    if (r.state != kInvocationCancelled) r.state = kInvocationRunning;
  });
  // This runtime holds no link to a hub: the dispatch cannot be sent anywhere.
  TerminalRecord record = new_terminal_record(ctx, std::move(admitted.start));
  mark_terminal_failed(
      record,
      error_new("QUOR_FEDERATION_DISPATCH_FAILED",
                "federated target selected but local runtime is not connected to a hub", true));
  record.detail_json = R"({"reason":"federation_dispatch_failed"})";
  co_return co_await complete_invocation(ctx, std::move(record));
}

}  // namespace quor::runtime::invocation
