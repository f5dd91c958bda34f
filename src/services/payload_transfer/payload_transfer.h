#pragma once
// The PayloadTransfer service: chunked upload into the payload store, ranged download, metadata
// and deletion. A payload is seen and removed only by the tenant that uploaded it. No method
// writes an audit entry or publishes an event.

#include <asio/awaitable.hpp>

#include "quor/v1/transfer.pb.h"
#include "services/common/operation.h"
#include "state/runtime_state.h"

namespace quor::runtime::payload_transfer {

// An init frame (envelope, content, declared size, labels), data frames placing bytes at
// offsets, and final frames naming the expected digest. Once the client's stream ends the size
// and digest are checked, the file takes its stored name and the record is registered. Business
// failures come in the reply; file failures and a broken client stream end the call with a
// status. A failed or abandoned upload leaves no file behind.
asio::awaitable<Outcome<v1::UploadPayloadResponse>> handle_upload_payload(
    const RuntimeContext& ctx, RequestSource<v1::UploadPayloadRequest>& source,
    OperationContext& call);

// Streams the byte range [offset, offset + limit) of the caller's payload in chunks of at most
// 64 KiB, read from the open file a few at a time. A missing payload, another tenant's payload
// or an offset past the end is refused with a status before any chunk; a stored file shorter
// than its record gives DATA_LOSS without any chunk.
asio::awaitable<Status> handle_download_payload(const RuntimeContext& ctx,
                                                v1::DownloadPayloadRequest request,
                                                OperationContext& call,
                                                ServerSink<v1::DownloadPayloadResponse>& sink);

asio::awaitable<Outcome<v1::GetPayloadMetaResponse>> handle_get_payload_meta(
    const RuntimeContext& ctx, v1::GetPayloadMetaRequest request, OperationContext& call);

// Removes the record and then its file (a file already gone is no failure).
asio::awaitable<Outcome<v1::DeletePayloadResponse>> handle_delete_payload(
    const RuntimeContext& ctx, v1::DeletePayloadRequest request, OperationContext& call);

}  // namespace quor::runtime::payload_transfer
