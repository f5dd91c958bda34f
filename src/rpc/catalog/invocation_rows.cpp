// The rows of quor.v1.Invocation, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/invoke.pb.h"
#include "rpc/catalog/services.h"
#include "services/invocation/async_batch.h"
#include "services/invocation/async_invoke.h"
#include "services/invocation/batch_invoke.h"
#include "services/invocation/fan_out.h"
#include "services/invocation/invocation_cancel.h"
#include "services/invocation/invocation_lookup.h"
#include "services/invocation/invocation_query.h"
#include "services/invocation/invocation_watch.h"
#include "services/invocation/invoke_handler.h"
#include "services/invocation/server_stream_invoke.h"

namespace quor::runtime::rpc::catalog {

// Builds the 11 Invocation rows, 9 unary and 2 server streams (WatchInvocation and
// InvokeServerStream). Every row is wired to an operation from the invocation namespace, and the
// ten headers above supply them. all_rows gathers these third, between the capability lifecycle
// rows and the mission_control_rows rows.
std::vector<MethodRow> invocation_rows() {
  // Passed as the service name to every row below. If any two rows in the whole catalog end up
  // with the same path, the Catalog constructor throws std::logic_error on the first call to
  // service_catalog().
  constexpr std::string_view kService = "quor.v1.Invocation";
  // Sync and async variants are separate rows with their own message pairs and handlers, for
  // example InvokeBatch and InvokeBatchAsync, so wiring one leaves the other untouched. Entry
  // order sets only the position in Catalog::rows(), because find goes through the path index.
  return {
      unary<v1::InvokeRequest, v1::InvokeResponse>(kService, "Invoke", invocation::handle_invoke),
      unary<v1::InvokeFanOutRequest, v1::InvokeFanOutResponse>(kService, "InvokeFanOut",
                                                               invocation::handle_invoke_fan_out),
      unary<v1::GetInvocationRequest, v1::GetInvocationResponse>(kService, "GetInvocation",
                                                                 invocation::handle_get_invocation),
      unary<v1::CancelInvocationRequest, v1::CancelInvocationResponse>(
          kService, "CancelInvocation", invocation::handle_cancel_invocation),
      unary<v1::ReplayResultRequest, v1::ReplayResultResponse>(kService, "ReplayResult",
                                                               invocation::handle_replay_result),
      unary<v1::QueryInvocationsRequest, v1::QueryInvocationsResponse>(
          kService, "QueryInvocations", invocation::handle_query_invocations),
      unary<v1::InvokeAsyncRequest, v1::InvokeAsyncResponse>(kService, "InvokeAsync",
                                                             invocation::handle_invoke_async),
      server_stream<v1::WatchInvocationRequest, v1::WatchInvocationResponse>(
          kService, "WatchInvocation", invocation::handle_watch_invocation),
      server_stream<v1::InvokeServerStreamRequest, v1::InvokeServerStreamResponse>(
          kService, "InvokeServerStream", invocation::handle_invoke_server_stream),
      unary<v1::InvokeBatchRequest, v1::InvokeBatchResponse>(kService, "InvokeBatch",
                                                             invocation::handle_invoke_batch),
      unary<v1::InvokeBatchAsyncRequest, v1::InvokeBatchAsyncResponse>(
          kService, "InvokeBatchAsync", invocation::handle_invoke_batch_async),
  };
}

}  // namespace quor::runtime::rpc::catalog
