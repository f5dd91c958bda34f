// The rows of quor.v1.PayloadTransfer, in declaration order. A row without an operation answers
// UNIMPLEMENTED; wiring an operation means passing it as the row's last argument.

#include "quor/v1/transfer.pb.h"
#include "rpc/catalog/services.h"
#include "services/payload_transfer/payload_transfer.h"

namespace quor::runtime::rpc::catalog {

std::vector<MethodRow> payload_transfer_rows() {
  namespace pt = payload_transfer;
  constexpr std::string_view kService = "quor.v1.PayloadTransfer";
  return {
      client_stream<v1::UploadPayloadRequest, v1::UploadPayloadResponse>(kService, "UploadPayload",
                                                                         pt::handle_upload_payload),
      server_stream<v1::DownloadPayloadRequest, v1::DownloadPayloadResponse>(
          kService, "DownloadPayload", pt::handle_download_payload),
      unary<v1::GetPayloadMetaRequest, v1::GetPayloadMetaResponse>(kService, "GetPayloadMeta",
                                                                   pt::handle_get_payload_meta),
      unary<v1::DeletePayloadRequest, v1::DeletePayloadResponse>(kService, "DeletePayload",
                                                                 pt::handle_delete_payload),
  };
}

}  // namespace quor::runtime::rpc::catalog
