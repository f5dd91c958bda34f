// The rows of quor.v1.Invocation, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/invoke.pb.h"
#include "rpc/catalog/services.h"
#include "services/invocation/batch_invoke.h"
#include "services/invocation/fan_out.h"
#include "services/invocation/invoke_handler.h"
#include "services/invocation/server_stream_invoke.h"

namespace quor::runtime::rpc::catalog {

// Builds the 11 Invocation rows: 9 unary and 2 server streams. Four rows are given operations from
// the four included headers: Invoke, InvokeFanOut, InvokeServerStream and InvokeBatch.
// GetInvocation, CancelInvocation, ReplayResult, QueryInvocations, InvokeAsync, WatchInvocation
// and InvokeBatchAsync pass only the service and the method name.
std::vector<MethodRow> invocation_rows() {
  // Passed as the service name to every row below. Any duplicate path across the catalog makes the
  // Catalog constructor throw std::logic_error.
  constexpr std::string_view kService = "quor.v1.Invocation";
  // Of the two server_stream rows, WatchInvocation has no operation and InvokeServerStream has
  // one. all_rows gathers these third, after the capability lifecycle rows.
  return {
      unary<v1::InvokeRequest, v1::InvokeResponse>(kService, "Invoke", invocation::handle_invoke),
      unary<v1::InvokeFanOutRequest, v1::InvokeFanOutResponse>(kService, "InvokeFanOut",
                                                               invocation::handle_invoke_fan_out),
      unary<v1::GetInvocationRequest, v1::GetInvocationResponse>(kService, "GetInvocation"),
      unary<v1::CancelInvocationRequest, v1::CancelInvocationResponse>(kService,
                                                                       "CancelInvocation"),
      unary<v1::ReplayResultRequest, v1::ReplayResultResponse>(kService, "ReplayResult"),
      unary<v1::QueryInvocationsRequest, v1::QueryInvocationsResponse>(kService,
                                                                       "QueryInvocations"),
      unary<v1::InvokeAsyncRequest, v1::InvokeAsyncResponse>(kService, "InvokeAsync"),
      server_stream<v1::WatchInvocationRequest, v1::WatchInvocationResponse>(kService,
                                                                             "WatchInvocation"),
      server_stream<v1::InvokeServerStreamRequest, v1::InvokeServerStreamResponse>(
          kService, "InvokeServerStream", invocation::handle_invoke_server_stream),
      unary<v1::InvokeBatchRequest, v1::InvokeBatchResponse>(kService, "InvokeBatch",
                                                             invocation::handle_invoke_batch),
      unary<v1::InvokeBatchAsyncRequest, v1::InvokeBatchAsyncResponse>(kService,
                                                                       "InvokeBatchAsync"),
  };
}

}  // namespace quor::runtime::rpc::catalog
