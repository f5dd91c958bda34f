// GetPayloadMeta and DeletePayload: the caller's own payload records, found by their exact URI.

#include <memory>
#include <optional>
#include <utility>

#include "services/common/request.h"
#include "services/payload_transfer/payload_files.h"
#include "services/payload_transfer/payload_transfer.h"
#include "services/payload_transfer/payload_transfer_state.h"

namespace quor::runtime::payload_transfer {

namespace {

// Used for a URI with no record; a record that belongs to another tenant gets the error from
// ensure_tenant_scope instead, so the two handlers report these cases in the same way.
v1::Error payload_not_found() {
  return error_new("QUOR_PAYLOAD_NOT_FOUND", "payload not found", false);
}

// The record's reference when the caller may see it, else the error to reply with.
struct Visible {
  // On success with copy_ref this holds the record's reference; with copy_ref false and no error,
  // both fields stay empty.
  std::optional<v1::PayloadRef> ref;
  std::unique_ptr<v1::Error> error;
};

// The record pointer is used only inside the callback, so the result carries copies and nothing
// that points into the map.
Visible visible_record(const RuntimeState& st, const std::string& uri, const v1::Envelope* envelope,
                       bool copy_ref) {
  return st.payload_transfer->payloads.with_entry_read(uri, [&](const PayloadRecord* record) {
    Visible v;
    if (record == nullptr) {
      v.error = std::make_unique<v1::Error>(payload_not_found());
    } else if (auto error = ensure_tenant_scope(record->tenant_id, envelope)) {
      v.error = std::move(error);
    } else if (copy_ref) {
      v.ref = record->payload_ref;
    }
    return v;
  });
}

}  // namespace

asio::awaitable<Outcome<v1::GetPayloadMetaResponse>> handle_get_payload_meta(
    const RuntimeContext& ctx, v1::GetPayloadMetaRequest request, OperationContext& /*call*/) {
  const v1::Envelope* envelope = envelope_of(request);
  v1::GetPayloadMetaResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "completed");
  // Passing copy_ref true means a result without an error always has ref set, so dereferencing it
  // below is valid.
  Visible found = visible_record(*ctx.state, request.uri(), envelope, true);
  if (found.error) {
    *reply.mutable_error() = std::move(*found.error);
  } else {
    *reply.mutable_ref() = std::move(*found.ref);
  }
  co_return reply;
}

asio::awaitable<Outcome<v1::DeletePayloadResponse>> handle_delete_payload(
    const RuntimeContext& ctx, v1::DeletePayloadRequest request, OperationContext& /*call*/) {
  const v1::Envelope* envelope = envelope_of(request);
  v1::DeletePayloadResponse reply;
  *reply.mutable_header() = response_header_from_envelope(envelope, "completed");
  // Only the tenant check matters here, so the reference is not copied.
  Visible found = visible_record(*ctx.state, request.uri(), envelope, false);
  if (found.error) {
    *reply.mutable_error() = std::move(*found.error);
    reply.set_deleted(false);
    co_return reply;
  }
  // Of two racing deletions only one removes the record; the other answers false.
  std::optional<PayloadRecord> removed = ctx.state->payload_transfer->payloads.erase(request.uri());
  // The reply waits until the file has been unlinked on the blocking pool, and any unlink failure
  // is ignored.
  if (removed) {
    auto removing = run_blocking(
        ctx.blocking, [path = std::move(removed->file_path)] { remove_payload_file(path); });
    co_await std::move(removing);
  }
  // A caller that loses the race gets false with no error set, because its visibility check had
  // already passed.
  reply.set_deleted(removed.has_value());
  co_return reply;
}

}  // namespace quor::runtime::payload_transfer
