// The local half of Invoke: the call runs on this runtime under an invoke permit and always ends
// through the terminal recording, which reports every admitted call's outcome to the circuit.

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/security/payload_crypto.h"
#include "runtime/sync/async_semaphore.h"
#include "runtime/text.h"
#include "services/common/errors.h"
#include "services/execution/native_execution.h"
#include "services/identity/session_keys.h"
#include "services/invocation/invocation_record.h"
#include "services/invocation/invoke_admitted.h"
#include "services/invocation/running_invocations.h"
#include "state/runtime_state.h"

namespace quor::runtime::invocation {

namespace {

// The test switch: "1", "on", "yes" or "true", trimmed, in any letter case.
bool switch_on(const google::protobuf::Map<std::string, std::string>& metadata,
               std::string_view key) {
  // A missing key counts as off.
  const auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return false;
  std::string value(trim_unicode(it->second));
  // Lowering works byte by byte, so only ASCII letters change. For example, " On " trims to "On"
  // and lowers to "on", which is on.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

}  // namespace

asio::awaitable<Outcome<v1::InvokeResponse>> run_local_invoke(const RuntimeContext& ctx,
                                                              AdmittedInvoke admitted) {
  InvocationState& st = *ctx.state->invocation;
  // Copied, because admitted.start is moved into the terminal record below.
  const std::string invocation_id = admitted.start.invocation_id;
  const v1::InvokeRequest& request = admitted.request;
  // These pointers point into `admitted.request`, which lives in this frame for the whole call. A
  // missing envelope or content envelope is passed on as null.
  const v1::Envelope* envelope = request.has_envelope() ? &request.envelope() : nullptr;
  const v1::ContentEnvelope* content =
      request.has_content_envelope() ? &request.content_envelope() : nullptr;

  // Registered before the record shows running, so a cancel that sees running can stop it.
  RunningInvocation running = register_running(st, invocation_id);
  // Held until the handler returns. Refused when the runtime stops: the record is then cancelled.
  const std::optional<sync::AsyncSemaphore::Permit> permit =
      co_await acquire_invoke_turn(ctx, invocation_id, *st.invoke_semaphore);
  bool cancelled = false;
  // A cancellation recorded before the permit was granted is kept; otherwise the record moves to
  // running.
  update_invocation(st, invocation_id, [&](InvocationRecord& r) {
    if (r.state == kInvocationCancelled) {
      cancelled = true;
    } else {
      r.state = kInvocationRunning;
    }
  });

  TerminalRecord record = new_terminal_record(ctx, std::move(admitted.start));
  const auto session_keys = identity::session_key_lookup(ctx);
  // Decryption runs even for a cancelled call, but the branches below test cancellation first, so
  // a decryption failure is reported only for a call that was not cancelled.
  auto plain =
      security::decrypt_request_payload(session_keys, request.arguments(), envelope, content);
  // Tests both the state seen during the update above and the running token, which a cancel can
  // still set after that update.
  if (cancelled || running.token().is_cancelled()) {
    mark_terminal_failed(record,
                         error_new("QUOR_INVOCATION_CANCELLED", "invocation cancelled", false));
  } else if (!plain.ok()) {
    mark_terminal_failed(record, std::move(*plain.error));
  } else if (switch_on(request.metadata(), "quor.simulate_failure")) {
    mark_terminal_failed(record, error_new("QUOR_SIMULATED_FAILURE",
                                           "simulated failure for circuit-breaker testing", true));
    // The simulated failure is marked retryable, and its detail names the simulation.
    record.detail_json = R"({"reason":"simulated_failure"})";
  } else {
    const TerminalStart& call = record.call;
    auto run = execute_unless_cancelled(ctx, running, call.node_id, call.ability_name,
                                        call.function_name, std::move(plain.value));
    // An empty result means the execution was cancelled before it finished.
    std::optional<execution::NativeExecutionResult> result = co_await std::move(run);
    if (!result) {
      mark_terminal_failed(record,
                           error_new("QUOR_INVOCATION_CANCELLED", "invocation cancelled", false));
    } else {
      // When take_execution_result returns true, the result is sealed with the same session keys
      // and envelopes that were used for decryption.
      if (take_execution_result(record, std::move(*result))) {
        auto sealed =
            security::encrypt_response_payload(session_keys, std::move(record.result), envelope,
                                               content, std::move(record.result_content_type));
        if (sealed.ok()) {
          record.result = std::move(sealed.value.payload);
          record.result_content_type = std::move(sealed.value.content_type);
        } else {
          // A sealing failure replaces the successful outcome with the sealing error.
          mark_terminal_failed(record, std::move(*sealed.error));
        }
      }
    }
  }
  // Every branch above, including cancellation and the simulated failure, reaches this single
  // completion with the record it built.
  auto completion = complete_invocation(ctx, std::move(record));
  co_return co_await std::move(completion);
}

}  // namespace quor::runtime::invocation
