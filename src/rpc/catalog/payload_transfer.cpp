// The rows of quor.v1.PayloadTransfer, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/transfer.pb.h"
#include "rpc/catalog/services.h"

namespace quor::runtime::rpc::catalog {

std::vector<MethodRow> payload_transfer_rows() {
  constexpr std::string_view kService = "quor.v1.PayloadTransfer";
  return {
      client_stream<v1::UploadPayloadRequest, v1::UploadPayloadResponse>(kService, "UploadPayload"),
      server_stream<v1::DownloadPayloadRequest, v1::DownloadPayloadResponse>(kService,
                                                                             "DownloadPayload"),
      unary<v1::GetPayloadMetaRequest, v1::GetPayloadMetaResponse>(kService, "GetPayloadMeta"),
      unary<v1::DeletePayloadRequest, v1::DeletePayloadResponse>(kService, "DeletePayload"),
  };
}

}  // namespace quor::runtime::rpc::catalog
